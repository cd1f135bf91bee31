import { test } from 'node:test';
import assert from 'node:assert/strict';

// No bridge: the browser preview.
globalThis.window = { open: () => {} };
const { insideHostApp, listen } = await import('../../src/host/bridge.js');
const commands = await import('../../src/host/commands.js');
const { SessionController } = await import('../../src/host/session-controller.js');

test('outside the app the wrappers give their defaults', async () => {
  assert.equal(insideHostApp, false);
  assert.deepEqual(await commands.getDeviceState(), {
    provisioned: false, configured: false, device_id: null, public_id_raw: null, public_id: null,
    display_name: null, organization_id: null, organization_name: null, organization_logo_url: null,
    deployment_config_id: null, deployment_config_name: null, deployment_logo_url: null,
  });
  assert.deepEqual(await commands.getRotationPolicy(), {
    rotate_code_on_disconnect: false, rotate_password_on_disconnect: false, lock_host_on_disconnect: false,
  });
  assert.equal(await commands.clearDevice(), undefined);
  assert.equal(await commands.pushAdHocPassword('x'), undefined);
  await assert.rejects(commands.provisionDevice({ installToken: 't' }), { message: 'provisioning requires running inside the host app' });
  await assert.rejects(commands.requestHelp(), { message: 'requesting help requires running inside the host app' });
  const cancel = commands.onHostModeChanged(() => assert.fail('no events outside'));
  assert.equal(typeof cancel, 'function');
  cancel();
  await assert.rejects(listen('session-event', () => {}));
});

test('outside the app the controller calls nothing', async () => {
  const lines = [];
  let built = 0;
  const c = new SessionController({ buildArgs: async () => (built++, {}), diagLog: (l) => lines.push(l) });
  await c.init();
  await c.autoStartIfIdle();
  c.destroy();
  assert.equal(built, 0);
  assert.deepEqual(lines, []);
  assert.equal(c.status.value, 'idle');
});
