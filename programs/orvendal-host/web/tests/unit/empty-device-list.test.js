// While the account's device list comes back empty the main page asks the
// application to register the machine: at once, since the list may be
// right (a first sign-in, a machine removed from the account), and then
// ever more seldom, at most an hour apart, since each registration may cost
// the conductor a call and the machine a new credential. At once again once
// the list has shown the machine, for another user or device, and after a
// sign-in.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  bridge, openPage, closePage, deviceState, registrations, registrationTimes, assertWaitsDouble, REFRESH_S, HOUR_S,
} from './account-refreshes.js';

const lists = () => bridge.calls.filter((c) => c.cmd === 'list_my_devices').length;

// What the stand-in application knows: who is signed in, this machine's
// device, whether the conductor lists it, and whether each registration
// gives the machine another device.
let account;
beforeEach(() => {
  account = { signedIn: true, email: 'ada@example.com', device: 'd1', listed: false, renews: false, made: 1 };
  bridge.rescript({
    auth_state: () => ({
      logged_in: account.signedIn, email: account.signedIn ? account.email : null, conductor_url: 'x',
      has_machine_credential: account.signedIn,
    }),
    list_my_devices: () =>
      account.listed ? [{ id: account.device, public_id: '123 456 789', display_name: 'Desk 7', last_seen_at: null }] : [],
    device_state: () => deviceState(account.device, 'Acme'),
    register_machine: () => {
      if (account.renews) account.device = `d${++account.made}`;
    },
    login: ({ email }) => {
      account.signedIn = true;
      return { id: 'u1', email, email_verified: true, is_admin: false, default_org_id: 'o1' };
    },
    end_session: () => null,
  });
});

test('main page: an empty device list has the machine registered ever more seldom', async () => {
  for (const { name, renews } of [
    { name: 'each registration keeps the device', renews: false },
    { name: 'each registration gives the machine another device', renews: true },
  ]) {
    account.renews = renews;
    bridge.calls.length = 0;
    await openPage();
    const times = await registrationTimes(6 * HOUR_S, 0);
    assert.equal(times[0], 0, `${name}: registered when the page opens`);
    // At 0, 15, 45, 105, 225 and 465 s, where one a refresh made 41.
    const tenMinutes = times.filter((t) => t <= 600).length;
    assert.ok(tenMinutes >= 5 && tenMinutes <= 6, `${name}: ${tenMinutes} registrations in ten minutes`);
    assertWaitsDouble(times, name);
    assert.ok(times.length >= 12 && times.length <= 14, `${name}: ${times.length} registrations in six hours`);
    assert.ok(times.at(-1) > 5 * HOUR_S, `${name}: still registered in the sixth hour`);
    // The list is asked for again after a registration, and only then.
    assert.equal(lists(), 6 * HOUR_S / REFRESH_S + 1 + times.length, `${name}: device list calls`);
    closePage();
  }
});

test('main page: an empty device list has the machine registered at once again after a change', async () => {
  const refresh = () => registrationTimes(REFRESH_S);
  let model;
  for (const { name, change, first } of [
    { name: 'nothing changes', change: () => {}, first: null },
    {
      name: 'the list has shown the machine',
      change: async () => {
        account.listed = true;
        await refresh();
        account.listed = false;
      },
      first: REFRESH_S,
    },
    { name: 'another device', change: () => (account.device = 'd7'), first: REFRESH_S },
    { name: 'another user', change: () => (account.email = 'grace@example.com'), first: REFRESH_S },
    {
      name: 'the user signed out and in again',
      change: async () => {
        account.signedIn = false;
        await refresh();
        account.signedIn = true;
      },
      first: REFRESH_S,
    },
    {
      // The application registers the machine as it signs the user in.
      name: 'a sign-in on the page',
      change: async () => {
        model.emailField.value = 'ada@example.com';
        model.passwordField.value = 'correct horse';
        await model.submitSignIn();
      },
      first: 0,
    },
  ]) {
    Object.assign(account, { signedIn: true, email: 'ada@example.com', device: 'd1', listed: false });
    model = await openPage();
    // Registered at 0, 15, 45, 105, 225 and 465 s; the next not before 945 s.
    await registrationTimes(600);
    const before = registrations();
    await change();
    const during = registrations() - before;
    const times = [...Array(during).fill(0), ...(await registrationTimes(5 * 60))];
    if (first === null) {
      assert.deepEqual(times, [], `${name}: no registration in the five minutes after`);
    } else {
      assert.equal(times[0], first, `${name}: the first registration after the change`);
      // And from there the waits start again from one refresh.
      assertWaitsDouble(times, name);
      assert.ok(times.length >= 4, `${name}: ${times.length} registrations in five minutes after the change`);
    }
    closePage();
  }
});
