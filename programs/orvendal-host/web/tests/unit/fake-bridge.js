// A stand-in for the application's bridge: records every command and answers
// from a script of handlers. Install it before the page code is imported,
// because the page decides once, at load, whether it runs inside the app.
export function installFakeBridge(script = {}) {
  const calls = [];
  const handlers = { ...script };
  const document = new EventTarget();
  document.documentElement = {};
  globalThis.document = document;
  globalThis.window = {
    webkit: {
      messageHandlers: {
        bridge: {
          async postMessage(message) {
            calls.push(message);
            const handler = handlers[message.cmd];
            if (!handler) throw new Error(`unknown command ${message.cmd}`);
            return handler(message.args);
          },
        },
      },
    },
  };
  return {
    calls,
    handlers,
    names: () => calls.map((c) => c.cmd),
    emit(event, payload) {
      document.dispatchEvent(new CustomEvent('orvendal-host-event', { detail: JSON.stringify({ event, payload }) }));
    },
  };
}
