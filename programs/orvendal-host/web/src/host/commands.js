// Wrappers of the device commands. Outside the application they answer with
// fixed defaults, so every page can be drawn in an ordinary browser.
import { insideHostApp, invoke, subscribe } from './bridge.js';

export const notProvisionedDeviceState = () => ({
  provisioned: false,
  configured: false,
  device_id: null,
  public_id_raw: null,
  public_id: null,
  display_name: null,
  organization_id: null,
  organization_name: null,
  organization_logo_url: null,
  deployment_config_id: null,
  deployment_config_name: null,
  deployment_logo_url: null,
});

export const defaultRotationPolicy = () => ({
  rotate_code_on_disconnect: false,
  rotate_password_on_disconnect: false,
  lock_host_on_disconnect: false,
});

export async function getDeviceState() {
  return insideHostApp ? invoke('device_state') : notProvisionedDeviceState();
}

export async function provisionDevice({ installToken, fingerprint, displayName, platform }) {
  if (!insideHostApp) throw new Error('provisioning requires running inside the host app');
  const req = {
    install_token: installToken,
    fingerprint,
    display_name: displayName,
    platform: platform ?? null,
  };
  return invoke('provision_device', { req });
}

export async function clearDevice() {
  if (insideHostApp) await invoke('clear_device');
}

export async function getRotationPolicy() {
  return insideHostApp ? invoke('get_rotation_policy') : defaultRotationPolicy();
}

export async function pushAdHocPassword(password) {
  if (insideHostApp) await invoke('device_post_ad_hoc_password', { password });
}

export async function requestHelp() {
  if (!insideHostApp) throw new Error('requesting help requires running inside the host app');
  return invoke('device_request_help', { req: { message: null } });
}

/** Calls `callback` with the new mode on each "host-mode-changed"; yields the cancel function. */
export function onHostModeChanged(callback) {
  if (!insideHostApp) return () => {};
  return subscribe('host-mode-changed', callback);
}
