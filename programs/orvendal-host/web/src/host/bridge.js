// The page's only way to the native side of the application.
//
// Commands: the application's web view registers the reply-capable script
// message handler "bridge". The page posts {cmd, args}; the native side
// answers once, resolving with the command's JSON result or rejecting with its
// failure text (a string, or an Error whose message is that text).
//
// Events: the native side dispatches a DOM CustomEvent "orvendal-host-event"
// on `document` whose `detail` is the JSON text {"event": name, "payload": …}.
// A JSON text rather than an object, so the same event can come from an
// isolated script world, across which only strings travel.
//
// Shell services that are not application commands (the window's own hide and
// destroy, the application version, the link opener) go through the same
// handler under names that start with "shell:".

const EVENT_NAME = 'orvendal-host-event';

function findHandler() {
  const w = typeof window === 'undefined' ? undefined : window;
  return w?.webkit?.messageHandlers?.bridge;
}

/** Whether the page runs inside the application; fixed when the code loads. */
export const insideHostApp = Boolean(findHandler());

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
  const handler = findHandler();
  if (!handler) throw new Error(`${cmd}: not running inside the host app`);
  try {
    return await handler.postMessage({ cmd, args });
  } catch (err) {
    throw errorText(err);
  }
}

/**
 * Subscribes to one native event; yields the cancel function. Outside the
 * application there is nothing to listen to, so it fails.
 */
export function listen(event, handler) {
  if (!insideHostApp) throw new Error(`listen(${event}): not running inside the host app`);
  const onEvent = (e) => {
    let message;
    try {
      message = typeof e.detail === 'string' ? JSON.parse(e.detail) : e.detail;
    } catch (err) {
      console.warn('unreadable host event', err);
      return;
    }
    if (message?.event === event) handler(message.payload);
  };
  document.addEventListener(EVENT_NAME, onEvent);
  return () => document.removeEventListener(EVENT_NAME, onEvent);
}
