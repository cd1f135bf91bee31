// The page's only way to the native side of the application: the page API
// that the application's shell puts into the page's window,
//
//   window.__ORVENDAL__.invoke(command, args) -> Promise
//       resolves with the command's JSON result (null when it returns
//       nothing), rejects with the failure text;
//   window.__ORVENDAL__.listen(event, handler) -> Promise<() => void>
//       calls handler({event, payload}) for each native event of that name
//       and resolves with the function that stops listening.
//
// Shell services that are not application commands (the page's own window,
// the application version, the link opener) go through `invoke` under names
// that start with "shell:".

function findApi() {
  return typeof window === 'undefined' ? undefined : window.__ORVENDAL__;
}

/** Whether the page runs inside the application; fixed when the code loads. */
export const insideHostApp = Boolean(findApi());

/** The failure text of a rejected call, as the pages show it. */
export function errorText(err) {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

/** Calls one command; rejects with the failure text when it fails. */
export async function invoke(cmd, args = {}) {
  const api = findApi();
  if (!api) throw new Error(`${cmd}: not running inside the host app`);
  try {
    return await api.invoke(cmd, args);
  } catch (err) {
    throw errorText(err);
  }
}

/**
 * Starts listening to one native event; `handler` gets the payload. Resolves
 * with the cancel function; rejects when there is nothing to listen to, as
 * in the browser preview.
 */
export async function listen(event, handler) {
  const api = findApi();
  if (!api) throw new Error(`listen(${event}): not running inside the host app`);
  return api.listen(event, (message) => handler(message?.payload));
}

/**
 * Like `listen`, but yields the cancel function at once; no payload reaches
 * `handler` after it is called, even before the listener is in place.
 */
export function subscribe(event, handler) {
  let live = true;
  const stop = listen(event, (payload) => live && handler(payload));
  stop.catch((err) => console.error(`listen(${event}) failed`, err));
  return () => {
    live = false;
    stop.then((fn) => fn(), () => {});
  };
}
