// The main page asks the application to register the machine again while
// the machine's organisation has no name; the conductor may answer each
// time without one, so the page asks ever more seldom, at most an hour
// apart, and at once again for another device.
import { test, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeBridge } from './fake-bridge.js';

const bridge = installFakeBridge();
globalThis.localStorage = { getItem: () => '2026-06-26', setItem: () => {} };
const { MainPageModel } = await import('../../src/pages/main/main-model.js');

const REFRESH_S = 15;
const HOUR_S = 3600;
const tick = () => new Promise((r) => setImmediate(r));
const registrations = () => bridge.calls.filter((c) => c.cmd === 'register_machine').length;

const device = (id, organization) => ({
  provisioned: true, configured: false, device_id: id, public_id_raw: '123456789', public_id: '123 456 789',
  display_name: 'Desk 7', organization_id: 'o1', organization_name: organization, organization_logo_url: null,
  deployment_config_id: null, deployment_config_name: null, deployment_logo_url: null,
});

let model;
let state;
beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  mock.method(console, 'warn', () => {});
  state = device('d1', null);
  bridge.rescript({
    auth_state: () => ({ logged_in: true, email: 'ada@example.com', conductor_url: 'x', has_machine_credential: true }),
    list_my_devices: () => [{ id: state.device_id, public_id: '123 456 789', display_name: 'Desk 7', last_seen_at: null }],
    device_state: () => state,
    // Registered again, and again without the organisation's name.
    register_machine: () => null,
  });
});
afterEach(() => {
  model?.unmount();
  model = null;
  mock.timers.reset();
  mock.restoreAll();
});

// Runs the page's refreshes for `seconds`; the seconds at which it
// registered again, counting those after the first `seen`.
async function registrationTimes(seconds, seen = registrations()) {
  const times = [];
  for (let s = 0; s <= seconds; s += REFRESH_S) {
    if (s > 0) mock.timers.tick(REFRESH_S * 1000);
    for (let i = 0; i < 10; i++) await tick();
    for (; seen < registrations(); seen++) times.push(s);
  }
  return times;
}

test('main page: the organisation is asked for ever more seldom while the answers name none', async () => {
  model = new MainPageModel({ navigate: () => {} });
  await model.mount();
  const times = await registrationTimes(6 * HOUR_S, 0);
  assert.equal(times[0], 0, 'asked when the page opens');
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  // Each wait is twice the one before, from one refresh to the next, until
  // an hour; the ask comes with the first refresh after it.
  let wait = REFRESH_S;
  for (const [i, gap] of gaps.entries()) {
    assert.ok(gap >= wait && gap <= wait + REFRESH_S, `wait ${i + 1}: ${gap} s, not ${wait} s`);
    wait = Math.min(wait * 2, HOUR_S);
  }
  assert.ok(gaps.length >= 12, `${gaps.length} asks in six hours`);
  assert.ok(gaps.length <= 14, `${gaps.length} asks in six hours, not a few an hour at the most`);

  // The name has come: nothing more is asked. Another device without one
  // is asked for at once, and then as seldom as before.
  state = device('d1', 'Acme');
  const before = registrations();
  await registrationTimes(2 * HOUR_S);
  assert.equal(registrations(), before, 'nothing asked once the name is known');
  state = device('d2', null);
  const again = await registrationTimes(2 * REFRESH_S + REFRESH_S);
  assert.deepEqual(again, [REFRESH_S, 2 * REFRESH_S], 'the new device at the next refresh, then after 15 s');
});
