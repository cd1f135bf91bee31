// Drives the real bridge; every outcome goes back as a diagnostic line that
// the test reads from the program's log.
const bridge = window.__ORVENDAL__;
const out = document.getElementById('out');
const show = (text) => { const li = document.createElement('li'); li.textContent = text; out.appendChild(li); };
const log = (msg) => { show(msg); return bridge.invoke('diag_log', { msg }); };

const report = async (name, command, args) => {
  try {
    const value = await bridge.invoke(command, args);
    await log(`result ${name} ok ${JSON.stringify(value)}`);
  } catch (e) {
    await log(`result ${name} err ${typeof e} ${e}`);
  }
};

requestAnimationFrame(() => requestAnimationFrame(() => log('drawn')));

// The page asks for its own window to close, and asks the user a question.
document.getElementById('close-window').addEventListener('click', () => report('window_close', 'shell:window_close'));
document.getElementById('ask').addEventListener('click', () => log(`confirm answered ${confirm('Clear the binding?')}`));

// What a page that opens now would be told, at each step of the session.
await report('current_session_at_start', 'current_session');
let waiting = false;
let paired = false;
let ending = false;
await bridge.listen('session-event', async (e) => {
  await log(`event session-event ${JSON.stringify(e.payload)}`);
  if (e.payload.status === 'waiting' && !waiting) {
    waiting = true;
    await report('current_session_waiting', 'current_session');
  }
  if (e.payload.status === 'paired' && !paired) {
    paired = true;
    await report('current_session_paired', 'current_session');
  }
});
// The daemon link's next attempt says no daemon is linked; it says nothing of
// the session in this process, which a viewer still has for a few seconds.
await bridge.listen('service-status', async (e) => {
  await log(`event service-status ${JSON.stringify(e.payload)}`);
  if (paired && !ending && !e.payload.connected) {
    ending = true;
    await report('current_session_after_link_attempt', 'current_session');
    setTimeout(() => report('end_session', 'end_session'), 3000);
  }
});
// An enrolled Mac starts sharing at once, on whichever road serves it, under
// its own identity and with the password this page chose.
await bridge.listen('host-mode-changed', async (e) => {
  await log(`event host-mode-changed ${JSON.stringify(e.payload)}`);
  await report('device_state_after_bootstrap', 'device_state');
  await report('start_ticket', 'start_session', { args: { mode: 'ticket', password: 'abcd2345' } });
});

await report('check_permissions', 'check_permissions');
await report('auth_state', 'auth_state');
await report('device_state', 'device_state');
await report('argument_error', 'diag_log', { msg: 5 });
await report('unknown_command', 'no_such_command');
// A mode the command does not know is refused before anything starts.
await report('start_session', 'start_session', { args: { mode: 'screen-share', password: null } });
await report('rotation', 'get_rotation_policy');
await report('settings_pane', 'open_permission_pane', { pane: 'screen-recording' });
await report('unknown_pane', 'open_permission_pane', { pane: 'Accessibility' });
await report('app_version', 'shell:app_version');
await report('open_url', 'shell:open_url', { url: 'https://example.com/from-page' });
await report('open_file_url', 'shell:open_url', { url: 'file:///etc/passwd' });
await report('shell_not_granted', 'shell:window_set_size', { width: 10, height: 10 });

// A client-side route is answered with the page itself.
const route = await fetch('/v2/setup');
await log(`route /v2/setup ${route.status} ${route.headers.get('content-type')} ${(await route.text()).includes('Bridge test page')}`);

// A frame other than the top one may not call.
window.addEventListener('message', (e) => log(`frame said ${e.data}`));
const frame = document.createElement('iframe');
frame.srcdoc = `<script>
  const api = window.__ORVENDAL__;
  if (!api) parent.postMessage('no-api', '*');
  else api.invoke('diag_log', { msg: 'written by the frame' })
    .then(() => parent.postMessage('frame-call-accepted', '*'), (e) => parent.postMessage('frame-call-refused ' + e, '*'));
<\/script>`;
document.body.appendChild(frame);

// Loads of other origins never happen inside the view.
const foreign = document.createElement('iframe');
foreign.src = 'http://127.0.0.1:9/foreign-frame';
document.body.appendChild(foreign);

// Navigation away from the application is refused; the page stays.
location.href = "http://127.0.0.1:9/away";
await new Promise((resolve) => setTimeout(resolve, 300));
await log(`still on ${location.origin}`);

await log("page script done");
