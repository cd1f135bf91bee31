import { test, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeBridge } from './fake-bridge.js';

const bridge = installFakeBridge();
const { SessionController } = await import('../../src/host/session-controller.js');

const policy = (over = {}) => ({
  rotate_code_on_disconnect: false,
  rotate_password_on_disconnect: false,
  lock_host_on_disconnect: false,
  ...over,
});
const tick = () => new Promise((r) => setImmediate(r));
const starts = () => bridge.calls.filter((c) => c.cmd === 'start_session');

let lines;
let controller;
function makeController(options = {}) {
  lines = [];
  controller = new SessionController({
    buildArgs: async () => ({ mode: 'anonymous', password: controller.adHocPassword.value }),
    diagLog: (l) => lines.push(l),
    ...options,
  });
  return controller;
}

beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout'] });
  mock.method(console, 'warn', () => {});
  bridge.calls.length = 0;
  Object.assign(bridge.handlers, {
    get_rotation_policy: () => policy(),
    start_session: () => null,
  });
});
afterEach(() => {
  controller?.destroy();
  mock.timers.reset();
  mock.restoreAll();
});

test('a new controller starts idle with a fresh password and calls nothing', () => {
  const c = makeController();
  assert.equal(c.status.value, 'idle');
  assert.equal(c.sessionCode.value, null);
  assert.equal(c.adHocPassword.value.length, 8);
  assert.equal(bridge.calls.length, 0);
});

test('session events update the members', async () => {
  const c = makeController();
  await c.init();
  bridge.emit('session-event', { status: 'waiting', code: '123-456-789', password: 'pw123456', message: null, relay: null });
  assert.equal(c.status.value, 'waiting');
  assert.equal(c.sessionCode.value, '123-456-789');
  assert.equal(c.adHocPassword.value, 'pw123456');
  assert.equal(lines.at(-1), 'session-event RECV status=waiting prev=idle code=true pw=true');

  bridge.emit('session-event', { status: 'paired', code: '', password: null, message: 'hello' });
  assert.equal(c.sessionCode.value, '123-456-789', 'an empty code leaves it');
  assert.equal(c.adHocPassword.value, 'pw123456', 'a missing password leaves it');
  assert.equal(c.statusMessage.value, 'hello');
  bridge.emit('service-status', { status: 'idle' });
  assert.equal(c.status.value, 'paired', 'other events are not followed');

  c.destroy();
  bridge.emit('session-event', { status: 'idle' });
  assert.equal(c.status.value, 'paired', 'destroy ends the subscription');
});

test('an idle event with a code clears it only under rotate_code_on_disconnect', async () => {
  for (const [rotate, want] of [[true, null], [false, '111-222-333']]) {
    bridge.handlers.get_rotation_policy = () => policy({ rotate_code_on_disconnect: rotate });
    const c = makeController();
    await c.init();
    bridge.emit('session-event', { status: 'idle', code: '111-222-333' });
    assert.equal(c.sessionCode.value, want);
    c.destroy();
  }
});

test('a failed rotation read keeps the default policy', async () => {
  bridge.handlers.get_rotation_policy = () => {
    throw new Error('boom');
  };
  const c = makeController();
  c.rotation.value = policy({ rotate_code_on_disconnect: true });
  await c.init();
  assert.deepEqual(c.rotation.value, policy());
  assert.equal(console.warn.mock.calls[0].arguments[0], 'get_rotation_policy failed; assuming defaults');
});

test('the rejected-code hint lasts 30 s after the latest event', async () => {
  const c = makeController();
  await c.init();
  bridge.emit('session-event', { status: 'waiting', rejected_code: '111-111-111' });
  mock.timers.tick(20_000);
  bridge.emit('session-event', { status: 'waiting', rejected_code: '222-222-222' });
  mock.timers.tick(29_000);
  assert.equal(c.rejectedCodeHint.value, '222-222-222');
  mock.timers.tick(1_000);
  assert.equal(c.rejectedCodeHint.value, null);
});

test('a start sends the password, then rereads the policy', async () => {
  const c = makeController();
  await c.init();
  bridge.calls.length = 0;
  await c.autoStartIfIdle();
  assert.deepEqual(bridge.calls[0], {
    cmd: 'start_session',
    args: { args: { mode: 'anonymous', password: c.adHocPassword.value } },
  });
  await tick();
  assert.deepEqual(bridge.names(), ['start_session', 'get_rotation_policy']);
  assert.equal(c.starting.value, false);
});

test('no start while it cannot, while busy, or outside idle and error', async () => {
  const cases = [
    [{ canStart: () => false }, (c) => c, 'autoStartIfIdle BAIL canStart=false'],
    [{}, (c) => (c.status.value = 'waiting'), 'autoStartIfIdle BAIL status=waiting'],
    [{}, (c) => (c.starting.value = true), 'autoStartIfIdle BAIL starting=true'],
  ];
  for (const [options, prepare, line] of cases) {
    const c = makeController(options);
    prepare(c);
    await c.autoStartIfIdle();
    assert.equal(starts().length, 0);
    assert.equal(lines.at(-1), line);
  }
});

test('a failed start shows the error, retries once after 30 s, and again after each failure', async () => {
  let failures = 2;
  bridge.handlers.start_session = () => {
    if (failures-- > 0) throw new Error('relay pick: no relay');
    return null;
  };
  const c = makeController();
  await c.autoStartIfIdle();
  assert.equal(c.status.value, 'error');
  assert.equal(c.statusMessage.value, 'relay pick: no relay');
  assert.equal(lines.at(-1), 'autoStartIfIdle: scheduling auto-retry in 30s (err=relay pick: no relay)');

  await c.autoStartIfIdle();
  assert.equal(lines.at(-1), 'autoStartIfIdle BAIL autoRetryTimer armed (dedup)');
  assert.equal(starts().length, 1);

  mock.timers.tick(29_999);
  assert.equal(starts().length, 1);
  mock.timers.tick(1);
  await tick();
  assert.equal(starts().length, 2);
  assert.ok(lines.includes('autoStartIfIdle: auto-retry timer fired'));
  assert.ok(c.retryArmed, 'the second failure arms a new retry');

  mock.timers.tick(30_000);
  await tick();
  assert.equal(starts().length, 3);
  assert.equal(c.retryArmed, false);
});

test('an event out of error cancels the retry; an error event does not', async () => {
  bridge.handlers.start_session = () => {
    throw 'daemon delegate: refused';
  };
  const c = makeController();
  await c.init();
  await c.autoStartIfIdle();
  assert.equal(c.statusMessage.value, 'daemon delegate: refused', 'a failure text arrives unchanged');
  bridge.emit('session-event', { status: 'error', message: 'still' });
  assert.ok(c.retryArmed);
  bridge.emit('session-event', { status: 'connecting' });
  assert.equal(c.retryArmed, false);
  assert.equal(lines.at(-1), 'session-event: cleared autoRetryTimer (left error)');
  mock.timers.tick(60_000);
  await tick();
  assert.equal(starts().length, 1);
});

test('the error text in the retry line is cut at 120 characters', async () => {
  const long = 'x'.repeat(300);
  bridge.handlers.start_session = () => {
    throw new Error(long);
  };
  const c = makeController();
  await c.autoStartIfIdle();
  assert.equal(c.statusMessage.value, long);
  assert.equal(lines.at(-1), `autoStartIfIdle: scheduling auto-retry in 30s (err=${'x'.repeat(120)})`);
});

test('a failing buildArgs counts as a failed start', async () => {
  const c = makeController({
    buildArgs: async () => {
      throw new Error('no args');
    },
  });
  await c.autoStartIfIdle();
  assert.equal(c.status.value, 'error');
  assert.equal(starts().length, 0);
  assert.equal(c.starting.value, false);
});

test('passwords: kept across starts, or new and announced before buildArgs when rotating', async () => {
  const c = makeController();
  const first = c.adHocPassword.value;
  await c.autoStartIfIdle();
  await c.autoStartIfIdle();
  assert.deepEqual(starts().map((s) => s.args.args.password), [first, first]);

  bridge.calls.length = 0;
  const order = [];
  const r = makeController({
    onPasswordRotated: async (pw) => {
      order.push(`rotated ${pw}`);
      throw new Error('push failed');
    },
    buildArgs: async () => (order.push('buildArgs'), { mode: 'ticket', password: r.adHocPassword.value }),
  });
  r.rotation.value = policy({ rotate_password_on_disconnect: true });
  const before = r.adHocPassword.value;
  await r.autoStartIfIdle();
  const sent = starts()[0].args.args.password;
  assert.notEqual(sent, before);
  assert.deepEqual(order, [`rotated ${sent}`, 'buildArgs']);
  assert.equal(console.warn.mock.calls[0].arguments[0], 'onPasswordRotated failed');

  const e = makeController();
  e.adHocPassword.value = '';
  await e.autoStartIfIdle();
  assert.equal(starts().at(-1).args.args.password.length, 8, 'an empty password is replaced');
});

test('a destroyed controller starts nothing and arms nothing, also when its start in flight fails', async () => {
  let fail;
  bridge.handlers.start_session = () => new Promise((_, reject) => (fail = reject));
  const c = makeController();
  await c.init();
  const start = c.autoStartIfIdle();
  await tick();
  assert.equal(starts().length, 1);
  c.destroy();
  fail('relay pick: timed out');
  await start;
  assert.equal(c.retryArmed, false, 'no retry on a destroyed controller');
  assert.equal(c.status.value, 'idle');
  mock.timers.tick(120_000);
  await tick();
  await c.autoStartIfIdle();
  await c.init();
  bridge.emit('session-event', { status: 'idle' });
  assert.equal(starts().length, 1);

  // Destroyed while its arguments are being made: the command never goes out.
  let release;
  const d = makeController({ buildArgs: () => new Promise((r) => (release = r)) });
  const pending = d.autoStartIfIdle();
  await tick();
  d.destroy();
  release({ mode: 'anonymous', password: 'x' });
  await pending;
  assert.equal(starts().length, 1);
});

test('adopting the current session takes its status, code and password as an event would', async () => {
  const c = makeController();
  await c.init();
  c.adopt({ status: 'paired', code: '123-456-789', password: 'live-pw1', message: null, relay: null });
  assert.equal(c.status.value, 'paired');
  assert.equal(c.sessionCode.value, '123-456-789');
  assert.equal(c.adHocPassword.value, 'live-pw1');
  assert.equal(lines.at(-1), 'current session status=paired prev=idle code=true pw=true');
  await c.autoStartIfIdle();
  assert.equal(starts().length, 0, 'a running session is not started again');
  c.adopt({ status: 'idle', code: null, message: null, relay: null });
  assert.equal(c.adHocPassword.value, 'live-pw1', 'no password leaves it');
  c.destroy();
  c.adopt({ status: 'waiting', password: 'other' });
  assert.equal(c.status.value, 'idle');
});

test('an end of the old identity that lands while a start is under way is started anew once that start is answered', async () => {
  const event = (status) => ({ status, code: null, message: null, relay: null });
  const identityEnded = { ...event('idle'), identity_changed: true };
  // What the application says while the first start_session is under way:
  // it ended the session that start had just made (the machine's identity
  // changed then), or that session's own report followed the end. The
  // daemon's idles (an agent linked while it held no plan) end nothing.
  for (const [during, wantStarts] of [
    [[identityEnded], 2],
    [[identityEnded, event('connecting')], 1],
    [[event('connecting')], 1],
    [[], 1],
    [[event('idle')], 1],
    [[event('idle'), event('idle')], 1],
  ]) {
    let first = true;
    bridge.calls.length = 0;
    bridge.handlers.start_session = () => {
      if (first) for (const ev of during) bridge.emit('session-event', ev);
      first = false;
      return null;
    };
    const c = makeController();
    await c.init();
    await c.autoStartIfIdle();
    await tick();
    await tick();
    const said = during.map((ev) => (ev.identity_changed ? 'idle (identity changed)' : ev.status)).join(', ');
    assert.equal(starts().length, wantStarts, `events during the start: ${said || 'none'}`);
    if (wantStarts === 2) assert.ok(lines.includes('autoStartIfIdle: session ended while starting; starting again'));
    c.destroy();
  }
});
