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
    /**
     * Forgets the calls so far and scripts anew: the commands that every
     * page calls as it opens (no rotation, both permissions, starts that
     * succeed), then `script`.
     */
    rescript(script = {}) {
      calls.length = 0;
      for (const name of Object.keys(handlers)) delete handlers[name];
      Object.assign(handlers, {
        diag_log: () => null,
        get_rotation_policy: () => ({
          rotate_code_on_disconnect: false, rotate_password_on_disconnect: false, lock_host_on_disconnect: false,
        }),
        check_permissions: () => ({ screen_recording: true, accessibility: true }),
        start_session: () => null,
        ...script,
      });
    },
    /** Delivers one native event, its payload through JSON as the shell does. */
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload: JSON.parse(JSON.stringify(payload)) });
    },
  };
}
