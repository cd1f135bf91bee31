// The page of scripts/demo: once the deployment file has enrolled the
// machine, it starts one anonymous session and keeps it until the program
// ends. Every event goes to the program's log, where the demo reads the
// session's code and password.
const bridge = window.__ORVENDAL__;
const out = document.getElementById('out');
const log = (msg) => {
  const li = document.createElement('li');
  li.textContent = msg;
  out.appendChild(li);
  return bridge.invoke('diag_log', { msg });
};

await bridge.listen('session-event', (e) => log(`event session-event ${JSON.stringify(e.payload)}`));
await bridge.listen('service-status', (e) => log(`event service-status ${JSON.stringify(e.payload)}`));
let started = false;
await bridge.listen('host-mode-changed', async (e) => {
  await log(`event host-mode-changed ${JSON.stringify(e.payload)}`);
  if (started || e.payload !== 'configured') return;
  started = true;
  try {
    await bridge.invoke('start_session', { args: { mode: 'anonymous', password: 'demo2345', desired_code: '123-456-789' } });
    await log('result start_session ok');
  } catch (err) {
    await log(`result start_session err ${err}`);
  }
});
await log('demo page ready');
