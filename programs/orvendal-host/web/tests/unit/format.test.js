import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chooseDeviceRecord, codeWithoutHyphens, detectPlatform, displayCode, durationText, groupedId,
  maskedPassword, safeImageUrl,
} from '../../src/lib/format.js';

test('codes and ids', () => {
  assert.equal(displayCode('123-456-789'), '123 456 789');
  assert.equal(codeWithoutHyphens('123-456-789'), '123456789');
  assert.equal(displayCode(null), '— — — — — — — — —');
  assert.equal(displayCode('12-34'), '1234');
  assert.equal(groupedId('123 456 789'), '123 456 789');
  assert.equal(groupedId('abcdefghi'), 'abc def ghi');
  assert.equal(groupedId(''), '— — — — — — — — —');
});

test('password masking', () => {
  assert.equal(maskedPassword('abcd2345', false), '••••••••');
  assert.equal(maskedPassword('abc', false), '•••');
  assert.equal(maskedPassword('', false), '••••••••');
  assert.equal(maskedPassword('abc', true), 'abc');
});

test('duration', () => {
  for (const [s, want] of [[0, '0:00'], [59, '0:59'], [60, '1:00'], [3725, '62:05'], [59.9, '0:59']]) {
    assert.equal(durationText(s), want);
  }
});

test('platform from the user agent, first match wins', () => {
  assert.equal(detectPlatform('Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit'), 'macos');
  assert.equal(detectPlatform('X11; Linux x86_64; Mac'), 'macos');
  assert.equal(detectPlatform('Windows NT 10.0; Linux'), 'windows');
  assert.equal(detectPlatform('X11; Linux x86_64'), 'linux');
  assert.equal(detectPlatform('linux mac windows'), 'unknown');
  assert.equal(detectPlatform(undefined), 'unknown');
});

test('only https and inline images are loaded from outside addresses', () => {
  const cases = [
    ['https://cdn.example.com/logo.png', true],
    ['data:image/png;base64,AAAA', true],
    ['http://cdn.example.com/logo.png', false],
    ['javascript:alert(1)', false],
    ['data:text/html,<script>1</script>', false],
    ['//cdn.example.com/logo.png', false],
    ['/favicon.png', false],
    ['', false],
    [null, false],
  ];
  for (const [address, ok] of cases) assert.equal(safeImageUrl(address), ok ? address : null, address);
});

test("this Mac's device record", () => {
  const a = { id: 'a', last_seen_at: '2026-01-01T00:00:00Z' };
  const b = { id: 'b', last_seen_at: '2026-03-01T00:00:00Z' };
  const c = { id: 'c', last_seen_at: null };
  const b2 = { id: 'b2', last_seen_at: '2026-03-01T00:00:00Z' };
  assert.equal(chooseDeviceRecord([a, b], 'a'), a, 'the id of the device state wins');
  assert.equal(chooseDeviceRecord([a, b], 'zzz'), b);
  assert.equal(chooseDeviceRecord([c, a], null), a, 'no last_seen_at counts as oldest');
  assert.equal(chooseDeviceRecord([b, b2], null), b, 'the first of equals');
  assert.equal(chooseDeviceRecord([c], null), c);
  assert.equal(chooseDeviceRecord([], 'a'), null);
});
