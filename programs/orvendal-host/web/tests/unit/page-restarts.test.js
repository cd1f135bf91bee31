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
  bridge.calls.length = 0;
  Object.assign(bridge.handlers, {
    diag_log: () => null,
    get_rotation_policy: () => ({
      rotate_code_on_disconnect: false, rotate_password_on_disconnect: false, lock_host_on_disconnect: false,
    }),
    check_permissions: () => ({ screen_recording: true, accessibility: true }),
    auth_state: () => ({ logged_in: false, email: null, conductor_url: 'x', has_machine_credential: false }),
    current_session: () => ({ session: event('idle'), service_connected: false }),
    device_post_ad_hoc_password: () => null,
    'shell:app_version': () => '0.6.2',
    start_session: () => null,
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
