import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeBridge } from './fake-bridge.js';

const bridge = installFakeBridge({
  device_state: () => ({ provisioned: true, configured: true }),
  provision_device: (args) => ({ provisioned: true, echoed: args }),
  clear_device: () => null,
  get_rotation_policy: () => ({ rotate_code_on_disconnect: true }),
  device_post_ad_hoc_password: () => null,
  device_request_help: () => ({ ok: true }),
  'shell:open_url': () => {
    throw new Error('opener refused');
  },
});
const bridgeModule = await import('../../src/host/bridge.js');
const commands = await import('../../src/host/commands.js');
const shell = await import('../../src/host/shell.js');

test('inside the app the wrappers call their commands and pass results on', async () => {
  assert.equal(bridgeModule.insideHostApp, true);
  assert.deepEqual(await commands.getDeviceState(), { provisioned: true, configured: true });
  await commands.provisionDevice({ installToken: 'tok', fingerprint: 'fp', displayName: 'Mac' });
  await commands.provisionDevice({ installToken: 'tok', fingerprint: 'fp', displayName: 'Mac', platform: 'linux' });
  await commands.clearDevice();
  assert.deepEqual(await commands.getRotationPolicy(), { rotate_code_on_disconnect: true });
  await commands.pushAdHocPassword('abcd2345');
  assert.deepEqual(await commands.requestHelp(), { ok: true });
  assert.deepEqual(bridge.calls, [
    { cmd: 'device_state', args: {} },
    { cmd: 'provision_device', args: { req: { install_token: 'tok', fingerprint: 'fp', display_name: 'Mac', platform: null } } },
    { cmd: 'provision_device', args: { req: { install_token: 'tok', fingerprint: 'fp', display_name: 'Mac', platform: 'linux' } } },
    { cmd: 'clear_device', args: {} },
    { cmd: 'get_rotation_policy', args: {} },
    { cmd: 'device_post_ad_hoc_password', args: { password: 'abcd2345' } },
    { cmd: 'device_request_help', args: { req: { message: null } } },
  ]);
});

test('a failure reaches the page as its text, unchanged', async () => {
  for (const thrown of [new Error('device not provisioned'), 'device not provisioned']) {
    bridge.handlers.device_state = () => {
      throw thrown;
    };
    await assert.rejects(commands.getDeviceState(), (err) => err === 'device not provisioned');
  }
});

test('a listener is stopped when cancelled, even before the shell has confirmed it', async () => {
  const seen = [];
  const stop = await bridgeModule.listen('session-event', (p) => seen.push(p.status));
  bridge.emit('session-event', { status: 'idle' });
  stop();
  bridge.emit('session-event', { status: 'waiting' });
  const cancel = bridgeModule.subscribe('session-event', (p) => seen.push(p.status));
  cancel();
  bridge.emit('session-event', { status: 'paired' });
  assert.deepEqual(seen, ['idle']);
});

test('every command reaches the shell with its name and argument object', async () => {
  for (const [cmd, args] of [['auth_state', {}], ['login', { email: 'a@b.c', password: 'pw' }]]) {
    bridge.handlers[cmd] = (a) => ({ echoed: a });
    assert.deepEqual(await bridgeModule.invoke(cmd, args), { echoed: args });
  }
});

test('host-mode-changed reaches the callback until it is cancelled', async () => {
  const seen = [];
  const cancel = commands.onHostModeChanged((mode) => seen.push(mode));
  bridge.emit('host-mode-changed', 'configured');
  bridge.emit('session-event', { status: 'idle' });
  cancel();
  bridge.emit('host-mode-changed', 'configured');
  await new Promise((r) => setImmediate(r));
  bridge.emit('host-mode-changed', 'configured');
  assert.deepEqual(seen, ['configured']);
});

test('a refused link falls back to a new window without a link back', async (tc) => {
  const opened = [];
  window.open = (...a) => opened.push(a);
  tc.mock.method(console, 'warn', () => {});
  await shell.openUrl('https://orvendal.com/legal/terms');
  assert.deepEqual(opened, [['https://orvendal.com/legal/terms', '_blank', 'noopener,noreferrer']]);
  assert.equal(console.warn.mock.calls[0].arguments[0], 'openUrl failed, falling back to window.open');
});
