// The ID that reaches this machine. A session of an enrolled machine asks
// the relay for the device's public ID; when the relay still holds that code
// for a connection of the session before (a restart under the same ID), or
// the session runs without the device's identity, it registers under
// another code, and a viewer sent to the public ID finds nothing. While a
// session serves under another code, that code is the ID to give.

const SERVING = new Set(['waiting', 'paired', 'reconnecting']);
const digits = (text) => (text ?? '').replace(/\D/g, '');

/**
 * The session code to show in place of `publicId` (either in any layout of
 * its digits), or null while the public ID is the one to give: no session
 * serves, or it serves under the public ID.
 */
export function servedCode(status, sessionCode, publicId) {
  if (!SERVING.has(status)) return null;
  const code = digits(sessionCode);
  return code !== '' && code !== digits(publicId) ? sessionCode : null;
}
