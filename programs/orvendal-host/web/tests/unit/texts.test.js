import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { chooseLanguage, setupLanguage, t } from '../../src/i18n/index.js';
import en from '../../src/i18n/en.js';
import cs from '../../src/i18n/cs.js';
import { failureText } from '../../src/host/session-failure.js';

const keysOf = (dict) => Object.entries(dict).flatMap(([s, keys]) => Object.keys(keys).map((k) => `${s}.${k}`));
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('both dictionaries hold the same 87 keys in the same order, with the same placeholders', () => {
  assert.deepEqual(Object.keys(en), ['lang', 'common', 'host', 'setup']);
  assert.deepEqual(keysOf(cs), keysOf(en));
  assert.equal(keysOf(en).length, 87);
  for (const key of keysOf(en)) {
    const [s, k] = key.split('.');
    assert.deepEqual(placeholders(cs[s][k]), placeholders(en[s][k]), key);
  }
});

test('language choice', () => {
  const cases = [
    [null, 'cs-CZ', 'cs'],
    [null, 'de-AT', 'en'],
    [null, undefined, 'en'],
    [null, '', 'en'],
    ['cs', 'en-US', 'cs'],
    ['CS', 'en-US', 'en'],
    ['cs-CZ', 'en-US', 'en'],
    ['', 'cs', 'cs'],
    ['de', 'CS-cz', 'cs'],
  ];
  for (const [stored, preferred, want] of cases) assert.equal(chooseLanguage(stored, preferred), want, `${stored} ${preferred}`);
});

test('Czech loads both dictionaries before it is ready; English only its own', async () => {
  const loaded = [];
  const load = async (code) => (loaded.push(code), code === 'cs' ? { host: { your_id: 'Vaše ID' } } : en);
  assert.equal(await setupLanguage({ stored: 'cs', preferred: 'en', load }), 'cs');
  assert.deepEqual(loaded.sort(), ['cs', 'en']);
  assert.equal(t('host.your_id'), 'Vaše ID');
  assert.equal(t('host.password'), 'Password', 'a key only English holds shows its English text');

  loaded.length = 0;
  await setupLanguage({ stored: null, preferred: 'en-GB', load });
  assert.deepEqual(loaded, ['en']);
});

test('lookups fill placeholders and show the key when no dictionary holds it', async (tc) => {
  const warn = tc.mock.method(console, 'warn', () => {});
  await setupLanguage({ stored: 'cs', load: async (c) => (c === 'cs' ? cs : en) });
  assert.equal(t('host.configured_status_error', { message: 'relay down' }), 'Chyba: relay down');
  assert.equal(t('host.configured_by', { org: 'Acme <b>' }), 'Konfigurováno organizací Acme <b>');
  assert.equal(t('host.configured_by'), 'Konfigurováno organizací {org}', 'without values the braces stay');
  await setupLanguage({ stored: 'en', load: async () => en });
  assert.equal(t('host.configured_status_error', { message: '' }), 'Error: ');
  assert.equal(warn.mock.callCount(), 0);

  assert.equal(t('host.no_such_key'), 'host.no_such_key');
  assert.match(warn.mock.calls.at(-1).arguments[0], /host\.no_such_key.*en/);
});

test('a text that is not a valid pattern is shown unformatted with a warning', async (tc) => {
  const warn = tc.mock.method(console, 'warn', () => {});
  const broken = { x: { open: 'Hello {name', missing: 'Hi {who}' } };
  await setupLanguage({ stored: 'en', load: async () => broken });
  assert.equal(t('x.open', { name: 'A' }), 'Hello {name');
  assert.equal(t('x.missing', { name: 'A' }), 'Hi {who}');
  assert.equal(warn.mock.callCount(), 2);
  assert.match(warn.mock.calls[0].arguments[0], /x\.open/);
});

test("a failed session's reason is put in the page's words; other messages stand as they are", async () => {
  const cases = [
    ['relay-certificate-mismatch', "The relay's certificate does not match the pinned fingerprint. Tell your administrator.",
      'Certifikát serveru neodpovídá připnutému otisku. Informujte správce.'],
    ['relay-no-answer:10', 'The relay did not answer within 10 s. Check your network connection.',
      'Server neodpověděl do 10 s. Zkontrolujte připojení k síti.'],
    ['relay-refused:ticket expired: try later', 'The relay refused the connection: ticket expired: try later',
      'Server spojení odmítl: ticket expired: try later'],
    ['relay-closed', 'The relay closed the connection. Trying again shortly.',
      'Server spojení ukončil. Za chvíli to zkusíme znovu.'],
    ['relay pick: HTTP 503', 'relay pick: HTTP 503', 'relay pick: HTTP 503'],
    ['await relay messages: connection timed out', 'await relay messages: connection timed out',
      'await relay messages: connection timed out'],
    ['constructor', 'constructor', 'constructor'],
    ['', '', ''],
  ];
  for (const [lang, column] of [['en', 1], ['cs', 2]]) {
    await setupLanguage({ stored: lang, load: async (c) => (c === 'cs' ? cs : en) });
    for (const c of cases) assert.equal(failureText(c[0]), c[column], `${lang}: ${c[0]}`);
    assert.equal(failureText(null), null);
    assert.equal(failureText(undefined), null);
  }
});
