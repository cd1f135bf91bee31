// The main page's account refreshes on node:test's fake clock, against the
// fake page API: each test scripts the API and opens the page; after it the
// page is closed and the clock and the console are the real ones again.
// Importing this installs the fake API, which the page code must find when
// it loads.
import { beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeBridge } from './fake-bridge.js';

export const bridge = installFakeBridge();
globalThis.localStorage = { getItem: () => '2026-06-26', setItem: () => {} };
const { MainPageModel } = await import('../../src/pages/main/main-model.js');

export const REFRESH_S = 15;
export const HOUR_S = 3600;

let model = null;
beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  mock.method(console, 'warn', () => {});
});
afterEach(() => {
  closePage();
  mock.timers.reset();
  mock.restoreAll();
});

export async function openPage() {
  model = new MainPageModel({ navigate: () => {} });
  await model.mount();
  return model;
}

export function closePage() {
  model?.unmount();
  model = null;
}

/** A machine bound to device `id`, whose organisation has the name `organization`. */
export const deviceState = (id, organization) => ({
  provisioned: true, configured: false, device_id: id, public_id_raw: '123456789', public_id: '123 456 789',
  display_name: 'Desk 7', organization_id: 'o1', organization_name: organization, organization_logo_url: null,
  deployment_config_id: null, deployment_config_name: null, deployment_logo_url: null,
});

const tick = () => new Promise((r) => setImmediate(r));
export const registrations = () => bridge.calls.filter((c) => c.cmd === 'register_machine').length;

/**
 * Runs the page's refreshes for `seconds` from now: the seconds at which it
 * registered the machine, counting those after the first `seen`.
 */
export async function registrationTimes(seconds, seen = registrations()) {
  const times = [];
  for (let s = 0; s <= seconds; s += REFRESH_S) {
    if (s > 0) mock.timers.tick(REFRESH_S * 1000);
    for (let i = 0; i < 10; i++) await tick();
    for (; seen < registrations(); seen++) times.push(s);
  }
  return times;
}

/**
 * Each wait between `times` is twice the one before, from one refresh to the
 * next, until an hour; the registration comes with the first refresh after
 * the wait.
 */
export function assertWaitsDouble(times, what) {
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  let wait = REFRESH_S;
  for (const [i, gap] of gaps.entries()) {
    assert.ok(gap >= wait && gap <= wait + REFRESH_S, `${what}: wait ${i + 1}: ${gap} s, not ${wait} s`);
    wait = Math.min(wait * 2, HOUR_S);
  }
}
