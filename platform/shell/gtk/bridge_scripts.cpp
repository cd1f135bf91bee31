#include "bridge_scripts.h"

namespace ov::platform::shell::gtk {

// The page side of the command bridge, as the web page uses it:
//
//   window.__ORVENDAL__.invoke(command, args)  -> Promise
//       `command` is a command name ("auth_state"), `args` an object of named
//       arguments ({} or left out when there are none). Resolves with the
//       command's JSON result (null when it returns nothing); rejects with
//       the failure text itself, a string, shown to the user unchanged.
//
//   window.__ORVENDAL__.listen(event, handler)  -> Promise<() => void>
//       Calls handler({event, payload}) for every native event of that name,
//       payload being the event's parsed JSON. Resolves with the function
//       that stops listening. Events: "session-event", "service-status",
//       "host-mode-changed" (payload "configured"). Events of a name that
//       arrive before the page first listens to that name are kept (the
//       last 32) and handed to that first listener, so the state sent at
//       start-up is not lost to a page still loading its scripts.
//
// The shell's own services go through invoke() too, under names starting
// with "shell:": "shell:app_version" (the version text), "shell:window_hide",
// "shell:window_minimize", "shell:window_close", "shell:window_destroy" (the
// page's own window; null), "shell:open_url" {url} (null; only "http:",
// "https:", "mailto:" and "tel:" addresses). Any other "shell:" name fails.
//
// The page tests for window.__ORVENDAL__ to know it runs inside the
// application. The object lives in the page's own world, but it only talks
// to the relay in an isolated world through document events; the native
// handler is not visible to the page (window.webkit is undefined there).
const char* const kPageApiScript = R"js(
(() => {
  if (window.__ORVENDAL__) return;
  const pending = new Map();
  const listeners = new Map();
  const early = new Map();
  let nextId = 1;
  document.addEventListener('ov-bridge-reply', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value === undefined ? null : m.value);
    else p.reject(String(m.error));
  });
  document.addEventListener('ov-bridge-event', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const set = listeners.get(m.event);
    if (!set) {
      if (!early.has(m.event)) early.set(m.event, []);
      const kept = early.get(m.event);
      kept.push({ event: m.event, payload: m.payload });
      if (kept.length > 32) kept.shift();
      return;
    }
    for (const handler of [...set]) {
      try { handler({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    let text;
    try { text = JSON.stringify(args === undefined || args === null ? {} : args); }
    catch (err) { reject(String(err)); return; }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('ov-bridge-call',
      { detail: JSON.stringify({ id, command: String(command), args: text }) }));
  });
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (ev) => handler(ev);
    listeners.get(name).add(entry);
    const kept = early.get(name);
    early.delete(name);
    if (kept) {
      queueMicrotask(() => {
        for (const ev of kept) {
          try { handler(ev); } catch (err) { console.error(err); }
        }
      });
    }
    return Promise.resolve(() => { listeners.get(name).delete(entry); });
  };
  Object.defineProperty(window, '__ORVENDAL__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false,
  });
})();
)js";

// The frame flag and address are read here, where the page's scripts cannot
// replace what `window`, `top` and `location` mean; native code refuses any
// call that does not come from the top frame of the application's own page.
const char* const kRelayScript = R"js(
(() => {
  const handler = window.webkit.messageHandlers.ovbridge;
  const reply = (id, r) => document.dispatchEvent(new CustomEvent('ov-bridge-reply',
    { detail: JSON.stringify(Object.assign({ id }, r)) }));
  document.addEventListener('ov-bridge-call', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (typeof m !== 'object' || m === null) return;
    handler.postMessage({
      command: String(m.command), args: String(m.args),
      top: window === window.top, href: String(location.href),
    }).then((r) => {
      if (!r.ok) { reply(m.id, { ok: false, error: String(r.error) }); return; }
      let value;
      try { value = JSON.parse(r.value); } catch (_) {
        reply(m.id, { ok: false, error: 'invalid answer from ' + String(m.command) });
        return;
      }
      reply(m.id, { ok: true, value });
    }, (err) => reply(m.id, { ok: false, error: String((err && err.message) || err) }));
  });
  window.__ovDeliver = (event, payload) => {
    document.dispatchEvent(new CustomEvent('ov-bridge-event',
      { detail: JSON.stringify({ event, payload: JSON.parse(payload) }) }));
  };
})();
)js";

}  // namespace ov::platform::shell::gtk
