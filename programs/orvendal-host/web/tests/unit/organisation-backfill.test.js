// The main page asks the application to register the machine again while
// the machine's organisation has no name; the conductor may answer each
// time without one, so the page asks ever more seldom, at most an hour
// apart, and at once again for another device, but not for one that its
// own registration gave the machine.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  bridge, openPage, deviceState as device, registrations, registrationTimes, assertWaitsDouble, REFRESH_S, HOUR_S,
} from './account-refreshes.js';

let state;
beforeEach(() => {
  state = device('d1', null);
  bridge.rescript({
    auth_state: () => ({ logged_in: true, email: 'ada@example.com', conductor_url: 'x', has_machine_credential: true }),
    list_my_devices: () => [{ id: state.device_id, public_id: '123 456 789', display_name: 'Desk 7', last_seen_at: null }],
    device_state: () => state,
    // Registered again, and again without the organisation's name.
    register_machine: () => null,
  });
});

test('main page: the organisation is asked for ever more seldom while the answers name none', async () => {
  await openPage();
  const times = await registrationTimes(6 * HOUR_S, 0);
  assert.equal(times[0], 0, 'asked when the page opens');
  assertWaitsDouble(times, 'the organisation');
  const waits = times.length - 1;
  assert.ok(waits >= 12, `${waits} asks in six hours`);
  assert.ok(waits <= 14, `${waits} asks in six hours, not a few an hour at the most`);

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

test('main page: the organisation is asked for as seldom when each registration gives the machine another device', async () => {
  let made = 1;
  bridge.handlers.register_machine = () => {
    state = device(`d${++made}`, null);
  };
  await openPage();
  const times = await registrationTimes(HOUR_S, 0);
  // At 0, 15, 45, 105, 225, 465, 945 and 1905 s.
  assert.ok(times.length <= 8, `${times.length} asks in an hour`);
  assertWaitsDouble(times, 'another device each time');
});
