// A stand-in for the shell's page API: records every command and answers
// from a script of handlers. Install it before the page code is imported,
// because the page decides once, at load, whether it runs inside the app.
export function installFakeBridge(script = {}) {
  const calls = [];
  const handlers = { ...script };
  const listeners = new Map();
  globalThis.window = {
    __ORVENDAL__: {
      async invoke(command, args) {
        calls.push({ cmd: command, args });
        const handler = handlers[command];
        if (!handler) throw `unknown command ${command}`;
        try {
          return (await handler(args)) ?? null;
        } catch (err) {
          // The shell rejects with the failure text alone.
          throw String(err?.message ?? err);
        }
      },
      listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        const entry = (ev) => handler(ev);
        listeners.get(event).add(entry);
        return Promise.resolve(() => listeners.get(event).delete(entry));
      },
    },
  };
  return {
    calls,
    handlers,
    names: () => calls.map((c) => c.cmd),
    /** Delivers one native event, its payload through JSON as the shell does. */
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload: JSON.parse(JSON.stringify(payload)) });
    },
  };
}
