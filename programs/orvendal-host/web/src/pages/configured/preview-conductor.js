// The configured page's own conductor calls, made only in the browser
// preview, with the administration token that a signed-in viewer left in
// local storage.
import { PREVIEW_CONDUCTOR_URL } from '../../host/site.js';

export function adminToken() {
  try {
    const token = JSON.parse(localStorage.getItem('ov-admin-auth') ?? 'null')?.token;
    return typeof token === 'string' && token !== '' ? token : null;
  } catch {
    return null;
  }
}

export async function conductorCall(method, path, token, body) {
  const res = await fetch(`${PREVIEW_CONDUCTOR_URL}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) {
    let message = `HTTP ${res.status}`;
    try {
      const err = (await res.json())?.error;
      if (typeof err === 'string') message = err;
    } catch {}
    throw new Error(message);
  }
  if (res.status === 204) return undefined;
  return res.json();
}

const seg = encodeURIComponent;
export const listOrgs = (token) => conductorCall('GET', '/api/v1/orgs', token);
export const listDevices = (token, org) => conductorCall('GET', `/api/v1/orgs/${seg(org)}/devices`, token);
export const listDeployments = (token, org) => conductorCall('GET', `/api/v1/orgs/${seg(org)}/deployments`, token);
export const postAdHocPassword = (token, org, device, password) =>
  conductorCall('POST', `/api/v1/orgs/${seg(org)}/devices/${seg(device)}/ad-hoc-password`, token, { password });
export const postSupportRequest = (token, org, device, deploymentId) =>
  conductorCall(
    'POST',
    `/api/v1/orgs/${seg(org)}/devices/${seg(device)}/support-request`,
    token,
    deploymentId === undefined ? {} : { deployment_config_id: deploymentId },
  );
