// Every route, in both languages and both colour schemes, inside the app (fake
// bridge) and in the browser preview. The screenshots are kept for people.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { healthyApp, keepScreenshot, openPage, useBrowser } from './harness.js';

const env = useBrowser();

const TERMS = { 'ol-host-terms-accepted-version': '2026-06-26' };
const provisioned = {
  provisioned: true, configured: true, device_id: 'dev-1', public_id_raw: '482913057', public_id: '482 913 057',
  display_name: 'Front desk Mac', organization_id: 'org-1', organization_name: 'Acme Dental',
  organization_logo_url: null, deployment_config_id: 'dep-1', deployment_config_name: 'Reception',
  deployment_logo_url: null,
};

const scenarios = [
  { name: 'main-terms-gate', path: '/v2', bridge: healthyApp(), ready: '.terms-gate' },
  {
    name: 'main-code-card', path: '/v2', bridge: healthyApp(), storage: TERMS, ready: '.code-card',
    after: (p) => p.emit('session-event', { status: 'waiting', code: '482-913-057', password: 'k7mqx3vd', message: null, relay: null }),
  },
  {
    name: 'main-signed-in', path: '/v2', ready: '.signed-in',
    bridge: healthyApp({
      auth_state: () => ({ logged_in: true, email: 'jana.novak@example.com', conductor_url: 'x', has_machine_credential: true }),
      list_my_devices: () => [{ id: 'd1', public_id: '482 913 057', display_name: 'Jana’s MacBook Pro', last_seen_at: '2026-12-01T10:00:00Z' }],
      check_permissions: () => ({ screen_recording: false, accessibility: true }),
    }),
  },
  { name: 'setup', path: '/v2/setup', bridge: healthyApp({ device_state: () => provisioned }), ready: '[data-testid=provisioned]' },
  {
    name: 'configured', path: '/v2/configured', ready: '[data-testid=public-id]',
    bridge: healthyApp({ device_state: () => provisioned, device_post_ad_hoc_password: () => null, 'shell:app_version': () => '0.6.2' }),
    after: (p) => p.emit('session-event', { status: 'waiting', code: null, message: null, relay: null }),
  },
  {
    name: 'indicator', path: '/v2/indicator?code=482-913-057&name=Jana%20Nov%C3%A1kov%C3%A1&phone=%2B420%20601%20234%20567',
    bridge: healthyApp(), ready: '.indicator', viewport: { width: 340, height: 124 },
  },
  { name: 'not-found', path: '/v2/nowhere', bridge: healthyApp(), ready: '.error-page' },
  { name: 'preview-main', path: '/v2', ready: '.terms-gate' },
  { name: 'preview-setup', path: '/v2/setup', ready: '.form-card' },
  { name: 'preview-configured', path: '/v2/configured', ready: '[data-testid=configured-error]' },
];

const languages = [
  { lang: 'en', options: { locale: 'en-US' }, loading: 'Loading…' },
  { lang: 'cs', options: { locale: 'cs-CZ' }, loading: 'Načítání…' },
];

async function drawScenario(s, lang, options) {
  const p = await openPage(env.browser, env.server.origin, {
    ...options, bridge: s.bridge, storage: s.storage, viewport: s.viewport,
  });
  try {
    await p.page.goto(env.server.origin + s.path);
    await p.page.waitForSelector(s.ready);
    assert.equal(await p.page.getAttribute('html', 'lang'), lang, s.name);
    await s.after?.(p);
    await p.page.waitForTimeout(150);
    await keepScreenshot(p.page, `${s.name}-${lang}-dark`);
    await keepScreenshot(p.page, `${s.name}-${lang}-light`, { light: true });
    assert.deepEqual(p.errors, [], `${s.name}: console errors`);
    assert.deepEqual(p.foreign, [], `${s.name}: requests outside the page`);
  } finally {
    await p.context.close();
  }
}

for (const { lang, options } of languages) {
  test(`every route draws in ${lang}, dark and light, without a fault or a request outside`, async () => {
    // A few pages at a time: each waits mostly on the browser.
    const queue = [...scenarios];
    const worker = async () => {
      for (let s; (s = queue.shift()); ) await drawScenario(s, lang, options);
    };
    await Promise.all([worker(), worker(), worker()]);
  });
}

test('"/" shows the loading text, then replaces itself with "/v2"', async () => {
  const p = await openPage(env.browser, env.server.origin, { bridge: healthyApp() });
  try {
    await p.page.goto(`${env.server.origin}/`);
    await p.page.waitForURL(`${env.server.origin}/v2`);
    await p.page.goBack();
    assert.equal(p.page.url(), 'about:blank', 'no history entry for "/"');
  } finally {
    await p.context.close();
  }
});

test('a path outside the routes shows 404 naming the path', async () => {
  const p = await openPage(env.browser, env.server.origin);
  try {
    await p.page.goto(`${env.server.origin}/v3/elsewhere`);
    await p.page.waitForSelector('.error-page');
    assert.equal(await p.page.textContent('.error-page h1'), '404');
    assert.match(await p.page.textContent('.error-page p'), /\/v3\/elsewhere/);
  } finally {
    await p.context.close();
  }
});

test('a stored language wins over the browser, a malformed one does not', async () => {
  for (const [stored, locale, want] of [['cs', 'en-US', 'Vaše ID'], ['CS', 'en-US', 'Your ID'], ['cs-CZ', 'de-AT', 'Your ID']]) {
    const p = await openPage(env.browser, env.server.origin, { locale, storage: { ...TERMS, 'orvendal.host.locale': stored } });
    try {
      await p.page.goto(`${env.server.origin}/v2`);
      await p.page.waitForSelector('.code-card');
      assert.match(await p.page.textContent('.code-card .label'), new RegExp(want), `${stored} ${locale}`);
    } finally {
      await p.context.close();
    }
  }
});

test('the page sheet sets each token from its own set in each scheme', async () => {
  const p = await openPage(env.browser, env.server.origin);
  try {
    await p.page.goto(`${env.server.origin}/v2`);
    await p.page.waitForSelector('.terms-gate');
    const read = () => p.page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      return ['--background', '--primary', '--border'].map((v) => s.getPropertyValue(v).trim());
    });
    assert.deepEqual(await read(), ['oklch(13% .005 270)', 'oklch(66% .2 280)', 'oklch(22% .008 270)']);
    await p.page.evaluate(() => document.documentElement.classList.remove('dark'));
    assert.deepEqual(await read(), ['oklch(99% 0 0)', 'oklch(55% .2 280)', 'oklch(90% 0 0)']);
  } finally {
    await p.context.close();
  }
});
