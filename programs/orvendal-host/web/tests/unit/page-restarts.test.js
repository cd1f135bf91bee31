// When the pages start a session by themselves: once when they open, again
// when the session falls back to idle, but never because the session failed,
// since what runs it tries again after its own growing wait.
import { test, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeBridge } from './fake-bridge.js';

const bridge = installFakeBridge();
globalThis.localStorage = { getItem: () => '2026-06-26', setItem: () => {} };
const { MainPageModel } = await import('../../src/pages/main/main-model.js');
const { ConfiguredPageModel } = await import('../../src/pages/configured/configured-model.js');

const tick = () => new Promise((r) => setImmediate(r));
const starts = () => bridge.calls.filter((c) => c.cmd === 'start_session').map((c) => c.args.args);
const event = (status, message = null) => ({ status, code: null, message, relay: null });

const notBound = {
  provisioned: false, configured: false, device_id: null, public_id_raw: null, public_id: null, display_name: null,
  organization_id: null, organization_name: null, organization_logo_url: null, deployment_config_id: null,
  deployment_config_name: null, deployment_logo_url: null,
};
const bound = { ...notBound, provisioned: true, configured: true, public_id_raw: '123456789', organization_name: 'Acme' };

const pages = [
  { name: 'main page, anonymous', make: () => new MainPageModel({ navigate: () => {} }), device: notBound, mode: 'anonymous' },
  { name: 'configured page, in the application', make: () => new ConfiguredPageModel(), device: bound, mode: 'ticket' },
];

let model;
beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  mock.method(console, 'warn', () => {});
  bridge.rescript({
    auth_state: () => ({ logged_in: false, email: null, conductor_url: 'x', has_machine_credential: false }),
    current_session: () => ({ session: event('idle'), service_connected: false }),
    device_post_ad_hoc_password: () => null,
    'shell:app_version': () => '0.6.2',
  });
});
afterEach(() => {
  model?.unmount();
  model = null;
  mock.timers.reset();
  mock.restoreAll();
});

for (const page of pages) {
  test(`${page.name}: a failing session is left to its runner; idle starts anew`, async () => {
    bridge.handlers.device_state = () => page.device;
    model = page.make();
    await model.mount();
    await tick();
    assert.equal(starts().length, 1, 'one start when the page opens');
    assert.equal(starts()[0].mode, page.mode);

    // A relay that refuses at once: the runner reports each attempt and
    // its failure, over and over, with a minute of its waits in between.
    for (let i = 0; i < 20; i++) {
      bridge.emit('session-event', event('connecting'));
      await tick();
      bridge.emit('session-event', event('error', 'relay-certificate-mismatch'));
      await tick();
      mock.timers.tick(15_000);
      await tick();
    }
    assert.equal(starts().length, 1, 'no start of the page on a failed session, at once or later');
    assert.equal(model.session.status.value, 'error');
    assert.equal(model.session.statusMessage.value, 'relay-certificate-mismatch', 'the reason stays while it waits');

    bridge.emit('session-event', event('idle'));
    await tick();
    assert.equal(starts().length, 2, 'a session that fell back to idle is started again');
  });

  test(`${page.name}: a start that fails is tried again after the retry delay, once`, async () => {
    bridge.handlers.device_state = () => page.device;
    bridge.handlers.start_session = () => {
      throw new Error('relay pick: HTTP 503');
    };
    model = page.make();
    await model.mount();
    await tick();
    assert.equal(starts().length, 1);
    assert.equal(model.session.status.value, 'error');
    mock.timers.tick(29_000);
    await tick();
    assert.equal(starts().length, 1, 'not before the retry delay');
    mock.timers.tick(1_000);
    await tick();
    assert.equal(starts().length, 2);
  });
}

// The main page's own sessions around a sign-in and a start. On the daemon
// road the daemon says idle each time an agent links while it holds no plan,
// and the application says no idle of its own; only an idle of the
// application that ended the session of the previous identity (which it
// marks) has started the session anew by itself.
const signedInDevice = { id: 'dev-2', public_id: '222 333 444', display_name: 'New Mac', last_seen_at: null };
const identityEnded = { ...event('idle'), identity_changed: true };

function signInScript(duringLogin) {
  let signedIn = false;
  return {
    auth_state: () => ({ logged_in: signedIn, email: signedIn ? 'jana@example.com' : null, conductor_url: 'x', has_machine_credential: signedIn }),
    device_state: () => ({ ...notBound, provisioned: signedIn, public_id_raw: signedIn ? '222333444' : null }),
    list_my_devices: () => (signedIn ? [signedInDevice] : []),
    login: ({ email }) => {
      signedIn = true;
      for (const ev of duringLogin) bridge.emit('session-event', ev);
      return { id: 'u1', email, email_verified: true, is_admin: false, default_org_id: 'o1' };
    },
    // As the application does: an end says idle, unmarked.
    end_session: () => (bridge.emit('session-event', event('idle')), null),
  };
}

test('main page: a sign-in starts the ticket session once, whatever idles the daemon says during it', async () => {
  for (const { name, running, duringLogin, ends } of [
    { name: 'an agent links during the login', running: null, duringLogin: [event('idle')], ends: 0 },
    { name: 'an agent links and relinks', running: null, duringLogin: [event('idle'), event('idle')], ends: 0 },
    { name: 'the application ended the old identity', running: 'waiting', duringLogin: [identityEnded], ends: 0 },
    { name: 'a session of the daemon runs', running: 'waiting', duringLogin: [], ends: 1 },
  ]) {
    Object.assign(bridge.handlers, signInScript(duringLogin));
    bridge.calls.length = 0;
    model = new MainPageModel({ navigate: () => {} });
    await model.mount();
    await tick();
    assert.equal(starts().length, 1, `${name}: the anonymous start`);
    if (running) bridge.emit('session-event', { ...event(running), code: '123-456-789' });
    const before = bridge.calls.length;

    model.emailField.value = 'jana@example.com';
    model.passwordField.value = 'correct horse';
    await model.submitSignIn();
    await tick();
    await tick();
    const after = bridge.calls.slice(before).map((c) => c.cmd);
    const started = starts().slice(1);
    assert.equal(started.length, 1, `${name}: one start after the sign-in (${after.join(' ')})`);
    assert.equal(started[0].mode, 'ticket', name);
    assert.equal(after.filter((c) => c === 'end_session').length, ends, `${name}: end_session`);
    model.unmount();
    model = null;
  }
});

// On the daemon road the application says no idle of its own when it ends
// the session: the daemon's status is what the page shows, and the daemon
// says idle once it has ended the session, at once, or only once the viewer
// paired with it has left.
test('main page: on the daemon road a sign-in shows the daemon\'s session and starts the ticket session once, after its end', async () => {
  const anonymous = { ...event('waiting'), code: '268-579-070', password: 'abcd2345' };
  for (const { name, running, endSession, afterEnd } of [
    {
      name: 'the daemon ends the session while the end is still under way',
      running: anonymous,
      // The idle comes as the daemon takes the stop; the end returns only
      // after the conductor has been told.
      endSession: async () => {
        bridge.emit('session-event', event('idle'));
        for (let i = 0; i < 8; i++) await tick();
        return null;
      },
      afterEnd: [],
    },
    { name: 'the daemon says so after the end has returned', running: anonymous, endSession: () => null, afterEnd: [event('idle')] },
    {
      name: 'a viewer is paired: the daemon keeps the session to its end',
      running: { ...anonymous, status: 'paired' },
      endSession: () => null,
      afterEnd: [{ ...anonymous, status: 'reconnecting' }, event('idle')],
    },
  ]) {
    Object.assign(bridge.handlers, signInScript([]), { end_session: endSession });
    bridge.calls.length = 0;
    model = new MainPageModel({ navigate: () => {} });
    await model.mount();
    await tick();
    assert.equal(starts().length, 1, `${name}: the anonymous start`);
    bridge.emit('session-event', running);

    model.emailField.value = 'jana@example.com';
    model.passwordField.value = 'correct horse';
    await model.submitSignIn();
    for (let i = 0; i < 8; i++) await tick();
    if (afterEnd.length > 0) {
      assert.equal(starts().length, 1, `${name}: nothing started while the daemon's session goes on`);
      assert.equal(model.session.status.value, running.status, name);
      assert.equal(model.reachableId.value.text, '268 579 070', `${name}: the ID shown is the one the daemon serves`);
      for (const ev of afterEnd) bridge.emit('session-event', ev);
      for (let i = 0; i < 8; i++) await tick();
    }
    assert.equal(model.session.status.value, 'idle', name);
    assert.equal(model.reachableId.value.text, '222 333 444', `${name}: the device's ID once nothing serves`);
    const started = starts().slice(1);
    assert.equal(started.length, 1, `${name}: one start after the sign-in`);
    assert.equal(started[0].mode, 'ticket', name);
    model.unmount();
    model = null;
  }
});

test('main page: an idle of the daemon while a start is under way starts nothing more; an end of the old identity does', async () => {
  for (const [during, want] of [[event('idle'), 1], [identityEnded, 2]]) {
    bridge.handlers.device_state = () => notBound;
    let first = true;
    bridge.handlers.start_session = () => {
      if (first) bridge.emit('session-event', during);
      first = false;
      return null;
    };
    bridge.calls.length = 0;
    model = new MainPageModel({ navigate: () => {} });
    await model.mount();
    for (let i = 0; i < 4; i++) await tick();
    assert.equal(starts().length, want, `identity_changed=${!!during.identity_changed}`);
    model.unmount();
    model = null;
  }
});

// A renewal ends the running session and starts one with the new password;
// with the conductor down that start fails, and nothing would run until the
// user renewed again.
test('main page: a renewal whose start fails shows the failure and is retried after the retry delay, once', async () => {
  bridge.handlers.device_state = () => notBound;
  bridge.handlers.end_session = () => (bridge.emit('session-event', event('idle')), null);
  model = new MainPageModel({ navigate: () => {} });
  await model.mount();
  await tick();
  bridge.emit('session-event', { ...event('waiting'), code: '123-456-789', password: 'abcd2345' });

  let conductorUp = false;
  bridge.handlers.start_session = () => {
    if (!conductorUp) throw new Error('relay pick: transport: connection refused');
    return null;
  };
  await model.rotatePassword();
  await tick();
  const renewed = model.session.adHocPassword.value;
  assert.notEqual(renewed, 'abcd2345');
  assert.equal(starts().length, 2, 'the renewal started once');
  assert.equal(model.session.status.value, 'error');
  assert.equal(model.session.statusMessage.value, 'relay pick: transport: connection refused');
  assert.equal(model.session.starting.value, false);

  conductorUp = true;
  mock.timers.tick(29_999);
  await tick();
  assert.equal(starts().length, 2, 'not before the retry delay');
  mock.timers.tick(1);
  await tick();
  assert.equal(starts().length, 3, 'one retry');
  assert.deepEqual(starts()[2], { mode: 'anonymous', password: renewed, desired_code: '123456789' });
  bridge.emit('session-event', { ...event('waiting'), code: '123-456-789' });
  assert.equal(model.online.value, true, 'the card is live');
  assert.equal(model.session.adHocPassword.value, renewed);

  mock.timers.tick(120_000);
  await tick();
  assert.equal(starts().length, 3, 'nothing more once it runs');
});
