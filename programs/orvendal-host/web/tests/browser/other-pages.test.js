// The setup, configured and indicator pages against the fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FAILING_THEN_BACK, SEVEN_LINE_REFUSAL, WINDOW, drawn, healthyApp, keepScreenshot, linesOf, openPage, overflowOf,
  placesOf, placesThrough, useBrowser, until,
} from './harness.js';

const env = useBrowser();
const MARKUP = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
const notProvisioned = healthyApp().device_state();
const bound = {
  ...notProvisioned, provisioned: true, configured: true, device_id: 'dev-1', public_id_raw: '482913057',
  public_id: '482 913 057', display_name: 'Front desk', organization_id: 'org-1', organization_name: 'Acme',
  deployment_config_id: 'dep-1', deployment_config_name: 'Reception',
};

async function withPage(path, options, body) {
  const p = await openPage(env.browser, env.server.origin, options);
  try {
    await p.page.goto(env.server.origin + path);
    await body(p);
    assert.deepEqual(p.foreign, [], 'requests outside the page');
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  } finally {
    await p.context.close();
  }
}

test('setup: a bind sends the trimmed token, one kept fingerprint and the platform, then shows the configured page', async () => {
  let state = notProvisioned;
  const bridge = healthyApp({
    device_state: () => state,
    provision_device: ({ req }) => {
      if (req.install_token === 'bad') throw `install exchange failed (400): ${MARKUP}`;
      state = bound;
      return bound;
    },
    device_post_ad_hoc_password: () => null,
  });
  await withPage('/v2/setup', { bridge }, async (p) => {
    const submit = p.page.locator('form.form-card button[type=submit]');
    await p.page.waitForSelector('#install-token');
    assert.equal(await p.page.inputValue('#display-name'), 'Linux x86_64', 'the platform name as the default');
    await p.page.fill('#install-token', '   ');
    assert.ok(await submit.isDisabled(), 'spaces only: the button is off');
    await p.page.press('#install-token', 'Enter');
    await p.page.fill('#install-token', 'bad');
    await p.page.fill('#display-name', '   ');
    await submit.click();
    await p.page.waitForSelector('[data-testid=bind-error]');
    assert.equal(await p.page.textContent('[data-testid=bind-error]'), `install exchange failed (400): ${MARKUP}`);
    assert.equal(await p.page.locator('[data-testid=bind-error] b').count(), 0);
    assert.equal(await p.page.inputValue('#install-token'), 'bad', 'the token stays');

    await p.page.fill('#install-token', '  tok-123  ');
    await submit.click();
    await p.page.waitForURL(`${env.server.origin}/v2/configured`);
    const reqs = p.calls.filter((c) => c.cmd === 'provision_device').map((c) => c.args.req);
    assert.equal(reqs.length, 2, 'Enter on spaces sent nothing');
    assert.deepEqual(reqs[1], { install_token: 'tok-123', fingerprint: reqs[0].fingerprint, display_name: 'OrVendal Host', platform: 'linux' });
    assert.match(reqs[0].fingerprint, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(await p.page.evaluate(() => localStorage.getItem('ov-host-dev-fingerprint')), reqs[0].fingerprint);
    await p.page.waitForSelector('[data-testid=public-id]');
    assert.equal(await p.page.evaluate(() => performance.getEntriesByType('navigation').length), 1, 'no document reload');
  });
});

test('setup at 480 x 520: the Bind device button is in view, unbound, bound, and under a failed bind', async () => {
  const size = { width: 480, height: 520 };
  const failures = [
    'install exchange failed (400 Bad Request): {"error":"install token expired or unknown"}',
    `install exchange failed (502 Bad Gateway): ${'<p>upstream connect error</p>'.repeat(12)}`,
  ];
  const overflow = (p) => p.page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
  const buttonInView = async (p) => {
    const box = await p.page.locator('form.form-card button[type=submit]').boundingBox();
    return box.y >= 0 && box.y + box.height <= size.height;
  };
  for (const locale of ['en-US', 'cs-CZ']) {
    for (const [name, state] of [['unbound', notProvisioned], ['bound', bound]]) {
      for (const failure of failures) {
        const what = `${locale}, ${name}`;
        const bridge = healthyApp({
          device_state: () => state,
          provision_device: () => {
            throw failure;
          },
        });
        await withPage('/v2/setup', { bridge, locale, viewport: size }, async (p) => {
          await p.page.waitForSelector(name === 'bound' ? '[data-testid=provisioned]' : '#install-token');
          await p.page.fill('#install-token', 'tok-123');
          assert.equal(await overflow(p), 0, `${what}: the page`);
          assert.ok(await buttonInView(p), `${what}: the button`);
          await p.page.locator('form.form-card button[type=submit]').click();
          await p.page.waitForSelector('[data-testid=bind-error]');
          assert.equal(await p.page.textContent('[data-testid=bind-error]'), failure, 'the whole text is there');
          assert.equal(await p.page.evaluate(() => window.scrollY), 0, 'nothing scrolled the page');
          assert.equal(await overflow(p), 0, `${what}, ${failure.length} characters of error: the page`);
          assert.ok(await buttonInView(p), `${what}, ${failure.length} characters of error: the button`);
        });
      }
    }
  }
});

test('setup: clearing asks first; declining calls nothing', async () => {
  let state = bound;
  const bridge = healthyApp({ device_state: () => state, clear_device: () => ((state = notProvisioned), null) });
  await withPage('/v2/setup', { bridge }, async (p) => {
    await p.page.waitForSelector('[data-testid=provisioned]');
    assert.match(await p.page.textContent('[data-testid=provisioned]'), /Acme · Reception/);
    assert.equal(await p.page.inputValue('#display-name'), 'Front desk');
    let answer = false;
    p.page.on('dialog', (d) => {
      assert.equal(d.message(), "Clear this host's binding to its tenant?");
      return answer ? d.accept() : d.dismiss();
    });
    await p.page.getByRole('button', { name: 'Clear binding' }).click();
    await p.page.waitForTimeout(200);
    assert.equal(p.names().includes('clear_device'), false);
    answer = true;
    await p.page.getByRole('button', { name: 'Clear binding' }).click();
    await p.page.waitForSelector('[data-testid=provisioned]', { state: 'detached' });
    assert.ok(p.names().includes('clear_device'));
  });
});

test('setup in the browser preview: binding fails with the preview note', async () => {
  await withPage('/v2/setup', {}, async (p) => {
    await p.page.getByText('Browser preview: provisioning is only possible inside the host app.').waitFor();
    await p.page.fill('#install-token', 'tok');
    await p.page.locator('form.form-card button[type=submit]').click();
    await p.page.getByText('provisioning requires running inside the host app').waitFor();
  });
});

const live = (status, over = {}) => ({ status, code: '482-913-057', password: 'live-pw1', message: null, relay: null, ...over });
const idleNow = { status: 'idle', code: null, message: null, relay: null };

test('configured, daemon road: the running session at open, branding as text, status from both events, help', async () => {
  let helpCalls = 0;
  const pushes = [];
  const bridge = healthyApp({
    device_state: () => ({ ...bound, organization_name: `Acme ${MARKUP}`, organization_logo_url: 'http://logo.example/x.png' }),
    current_session: () => ({ session: live('waiting'), service_connected: true }),
    device_post_ad_hoc_password: ({ password }) => (pushes.push(password), null),
    rotate_password: () => {
      throw 'orvendal-host-service IPC is Windows-only';
    },
    device_request_help: () => (helpCalls++, { ok: true }),
    'shell:app_version': () => '0.6.2',
  });
  await withPage('/v2/configured', { bridge }, async (p) => {
    await p.page.waitForSelector('[data-testid=public-id]');
    assert.equal(await p.page.textContent('[data-testid=org-name]'), `Acme ${MARKUP}`);
    assert.equal(await p.page.locator('header img').count(), 0, 'an http logo is not loaded');
    assert.equal(await p.page.textContent('[data-testid=org-letter]'), 'A');
    assert.match(await p.page.textContent('footer'), /Configured by Acme <img/);
    assert.match(await p.page.textContent('footer'), /v0\.6\.2/);
    assert.equal(await p.page.textContent('[data-testid=public-id]'), '482 913 057');
    assert.deepEqual(pushes, ['live-pw1'], 'the live password is the one pushed at load');

    const status = () => p.page.textContent('[data-testid=status]');
    assert.equal(await status(), 'Ready for support', 'the running session, not a fresh idle');
    await p.page.getByTitle('Show').click();
    assert.equal(await p.page.textContent('[data-testid=password]'), 'live-pw1');
    await p.emit('session-event', { ...idleNow });
    await until(async () => (await status()) === 'Idle', 'idle');
    await p.emit('service-status', { connected: true, connected_to_relay: true, paired_with_viewer: false });
    await until(async () => (await status()) === 'Ready for support', 'waiting from service-status');
    await p.emit('session-event', { status: 'error', code: null, message: null, relay: null });
    await until(async () => (await status()) === 'Error: see logs', 'the error fallback');
    await p.emit('service-status', { connected: true, connected_to_relay: true, paired_with_viewer: false });
    assert.equal(await status(), 'Error: see logs', 'error stays under a relay-only status');
    await p.emit('session-event', { status: 'error', message: MARKUP });
    await until(async () => (await status()) === `Error: ${MARKUP}`, 'the error text, as text');
    assert.equal(p.names().includes('start_session'), false, 'the daemon runs its own session');
    await p.emit('service-status', { connected: false });
    await until(async () => (await status()) === 'Idle', 'the daemon gone from sight is idle');
    // With no daemon left, the session runs in the application.
    await until(() => p.names().includes('start_session'), 'a start in the application');

    // The service refuses the new password, so the daemon's session keeps
    // its own and so does the page.
    await p.emit('service-status', { connected: true, connected_to_relay: true, paired_with_viewer: false });
    await p.emit('session-event', live('waiting'));
    await p.page.getByRole('button', { name: 'Rotate password' }).click();
    await until(() => p.names().includes('rotate_password'), 'the service asked');
    await p.page.waitForTimeout(200);
    assert.equal(await p.page.textContent('[data-testid=password]'), 'live-pw1');
    assert.deepEqual(pushes, ['live-pw1']);

    await p.page.getByRole('button', { name: 'Get help' }).click();
    await p.page.waitForSelector('[data-testid=help-sent]');
    assert.equal(helpCalls, 1);
    assert.equal(p.calls.filter((c) => c.cmd === 'start_session').length, 1);
    assert.equal(p.names().includes('end_session'), false);
  });
});

test('configured, in-app road: the live session at open; the link saying no daemon leaves it; rotations reach it', async () => {
  const pushes = [];
  const bridge = healthyApp({
    device_state: () => bound,
    current_session: () => ({ session: live('waiting'), service_connected: false }),
    get_rotation_policy: () => ({ rotate_code_on_disconnect: false, rotate_password_on_disconnect: true, lock_host_on_disconnect: false }),
    device_post_ad_hoc_password: ({ password }) => (pushes.push(password), null),
  });
  const p = await openPage(env.browser, env.server.origin, { bridge });
  try {
    await p.page.clock.install();
    await p.page.goto(`${env.server.origin}/v2/configured`);
    await p.page.waitForSelector('[data-testid=public-id]');
    const status = () => p.page.textContent('[data-testid=status]');
    const shown = () => p.page.textContent('[data-testid=password]');
    const starts = () => p.calls.filter((c) => c.cmd === 'start_session').map((c) => c.args.args);
    await p.page.getByTitle('Show').click();
    assert.equal(await status(), 'Ready for support');
    assert.equal(await shown(), 'live-pw1');
    assert.deepEqual(pushes, ['live-pw1']);

    await p.emit('session-event', live('paired'));
    await until(async () => (await status()) === 'Connected — support agent online', 'paired');
    // The daemon link's next attempt: no daemon, which says nothing of this session.
    await p.emit('service-status', { connected: false, connected_to_relay: false, paired_with_viewer: false, active_user_session: null });
    await p.page.waitForTimeout(200);
    assert.equal(await status(), 'Connected — support agent online');
    // The 300 s rotation waits while a viewer is connected.
    await p.page.clock.runFor(300_000);
    await p.page.waitForTimeout(200);
    assert.deepEqual(starts(), [], 'a session runs: none started');
    assert.equal(await shown(), 'live-pw1');

    await p.emit('session-event', live('waiting'));
    await p.page.clock.runFor(300_000);
    await until(() => starts().length === 1, 'the rotation restarts the session');
    const [args] = starts();
    assert.equal(args.mode, 'ticket');
    assert.notEqual(args.password, 'live-pw1');
    await until(() => pushes.length === 2, 'the new password pushed once started');
    assert.equal(pushes[1], args.password);
    assert.equal(await shown(), args.password, 'shown: the password the session was started with');
    const names = p.names();
    assert.ok(names.indexOf('end_session') < names.indexOf('start_session'));
    assert.equal(names.includes('rotate_password'), false);

    await p.page.getByRole('button', { name: 'Rotate password' }).click();
    await until(() => starts().length === 2, 'the button restarts too');
    await until(async () => (await shown()) === starts()[1].password, 'the new one shown');
  } finally {
    await p.context.close();
  }
});

test('configured, in-app road: a session that keeps failing is left to its runner, with the reason in the status', async () => {
  const bridge = healthyApp({
    device_state: () => bound,
    current_session: () => ({ session: idleNow, service_connected: false }),
    device_post_ad_hoc_password: () => null,
  });
  const p = await openPage(env.browser, env.server.origin, { bridge });
  try {
    await p.page.clock.install();
    await p.page.goto(`${env.server.origin}/v2/configured`);
    await p.page.waitForSelector('[data-testid=public-id]');
    const starts = () => p.calls.filter((c) => c.cmd === 'start_session');
    const status = () => p.page.textContent('[data-testid=status]');
    await until(() => starts().length === 1, 'the start under the device');
    for (const wait of [1_000, 2_000, 4_000, 8_000, 15_000, 15_000]) {
      await p.emit('session-event', { status: 'connecting', code: null, message: null, relay: null });
      await until(async () => (await status()) === 'Connecting to relay…', 'connecting');
      await p.emit('session-event', { status: 'error', code: null, message: 'relay-certificate-mismatch', relay: null });
      await until(
        async () =>
          (await status()) ===
          "Error: The relay's certificate does not match the pinned fingerprint. Tell your administrator.",
        'the reason',
      );
      await p.page.clock.runFor(wait);
    }
    await p.page.clock.runFor(60_000);
    await p.page.waitForTimeout(200);
    assert.equal(starts().length, 1, 'no start of the page while the runner retries');
  } finally {
    await p.context.close();
  }
});

test('configured with no session running: in the application it starts one under the device, unless a daemon serves it', async () => {
  for (const [linked, session, wantStarts] of [
    [false, idleNow, 1],
    [true, idleNow, 0],
    // A session of this process that registered under another code.
    [false, live('waiting', { code: '111-222-333' }), 1],
  ]) {
    const pushes = [];
    const bridge = healthyApp({
      device_state: () => bound,
      current_session: () => ({ session, service_connected: linked }),
      device_post_ad_hoc_password: ({ password }) => (pushes.push(password), null),
    });
    await withPage('/v2/configured', { bridge }, async (p) => {
      await p.page.waitForSelector('[data-testid=public-id]');
      const starts = () => p.calls.filter((c) => c.cmd === 'start_session').map((c) => c.args.args);
      if (wantStarts) await until(() => starts().length === 1, `a start (linked=${linked})`);
      await p.page.waitForTimeout(300);
      assert.equal(starts().length, wantStarts, `linked=${linked} code=${session.code}`);
      if (!wantStarts) return;
      await p.page.getByTitle('Show').click();
      const shown = await p.page.textContent('[data-testid=password]');
      assert.deepEqual(starts()[0], { mode: 'ticket', password: shown });
      assert.equal(pushes.at(-1), shown, 'the conductor has the password the session serves');
    });
  }
});

test('setup, then configured in the application: the binding ends the session of the old identity, the page starts one under the new', async () => {
  const failing = { status: 'error', code: null, message: 'relay-certificate-mismatch', relay: null };
  const registered = { ...bound, configured: false, deployment_config_id: null, deployment_config_name: null };
  // The session that ran under the user's registration when the machine was
  // bound, and when the page hears of its end: with the binding's answer, or
  // only once the configured page has opened.
  for (const [name, before, endHeardLate] of [
    ['failing on a stale pin', failing, false],
    ['healthy, under the public ID the binding keeps', live('waiting'), false],
    ['failing, its end heard after the page opened', failing, true],
  ]) {
    let p;
    let session = before;
    let state = registered;
    const starts = [];
    const ended = async () => {
      session = { ...idleNow, identity_changed: true };
      await p.emit('session-event', session);
    };
    const bridge = healthyApp({
      device_state: () => state,
      current_session: () => ({ session, service_connected: false }),
      device_post_ad_hoc_password: () => null,
      // As the application does: a binding ends the session of the identity it replaces and says idle.
      provision_device: async () => {
        state = bound;
        if (!endHeardLate) await ended();
        return bound;
      },
      start_session: ({ args }) => (starts.push(args), null),
    });
    p = await openPage(env.browser, env.server.origin, { bridge });
    try {
      await p.page.goto(`${env.server.origin}/v2/setup`);
      await p.page.waitForSelector('#install-token');
      await p.page.fill('#install-token', 'tok-123');
      await p.page.locator('form.form-card button[type=submit]').click();
      await p.page.waitForURL(`${env.server.origin}/v2/configured`);
      await p.page.waitForSelector('[data-testid=public-id]');
      const status = () => p.page.textContent('[data-testid=status]');
      if (endHeardLate) {
        assert.match(await status(), /^Error: /, `${name}: the old session's failure until its end is heard`);
        await ended();
      }
      await until(() => starts.length === 1, `${name}: a start under the binding`);
      assert.equal(starts[0].mode, 'ticket', name);
      await p.emit('session-event', live('waiting'));
      await until(async () => (await status()) === 'Ready for support', `${name}: the new session's status`);
      await p.page.waitForTimeout(300);
      assert.equal(starts.length, 1, `${name}: nothing more started`);
    } finally {
      await p.context.close();
    }
  }
});

// A restart under the same code while a viewer is paired: the relay still
// holds the public ID for the connection of the session before and gives
// the new one another code, which is then the only one a viewer reaches.
test('configured: while the session serves under another code than the public ID, that code is shown and copied', async () => {
  const bridge = healthyApp({
    device_state: () => bound,
    current_session: () => ({ session: idleNow, service_connected: true }),
    device_post_ad_hoc_password: () => null,
  });
  await withPage('/v2/configured', { bridge, clipboard: true }, async (p) => {
    await p.page.waitForSelector('[data-testid=public-id]');
    const id = () => p.page.textContent('[data-testid=public-id]');
    const shows = async (ev, want, what) => {
      await p.emit('session-event', ev);
      await until(async () => (await id()) === want, `${what}: ${want}`);
    };
    assert.equal(await id(), '482 913 057');
    await shows(live('waiting', { code: '644-179-569', rejected_code: '482-913-057' }), '644 179 569', 'registered under another code');
    assert.equal(await p.page.textContent('[data-testid=status]'), 'Ready for support');
    await p.page.getByText('Code reassigned by the relay; the previous one was in use.').waitFor();
    await p.page.getByTitle('Copy ID').click();
    await until(() => p.page.evaluate(async () => (await navigator.clipboard.readText()) === '644179569'), 'the copied code');
    await shows(live('paired', { code: '644-179-569' }), '644 179 569', 'a viewer on it');
    await shows({ ...idleNow }, '482 913 057', 'no session');
    await shows(live('waiting', { code: '482913057' }), '482 913 057', 'under the public ID, in any layout');
    await shows(live('error', { code: null, message: 'relay-no-answer:10' }), '482 913 057', 'failed');
    await p.page.getByTitle('Copy ID').click();
    await until(() => p.page.evaluate(async () => (await navigator.clipboard.readText()) === '482913057'), 'the copied public ID');
  });
});

test('configured at 480 x 520: the names stay whole, and "Get help" and the footer stay in place while the relay fails and comes back', async () => {
  const named = { ...bound, organization_name: 'Test Organisation', deployment_config_name: 'Test Deployment', display_name: 'Front desk Mac' };
  const bridge = healthyApp({
    device_state: () => named,
    current_session: () => ({ session: idleNow, service_connected: true }),
    device_post_ad_hoc_password: () => null,
    'shell:app_version': () => '0.6.2',
  });
  const REFUSED = {
    'en-US': 'Error: The relay refused the connection: ticket rejected',
    'cs-CZ': 'Chyba: Server spojení odmítl: ticket rejected',
  };
  for (const locale of ['en-US', 'cs-CZ']) {
    await withPage('/v2/configured', { bridge, locale, viewport: WINDOW }, async (p) => {
      await p.page.waitForSelector('[data-testid=public-id]');
      const controls = ['.help .btn', 'footer.bar', '[data-testid=org-name]', '[data-testid=deployment-name]'];
      const before = await placesOf(p.page, controls);
      const seen = await placesThrough(p, FAILING_THEN_BACK, controls);
      assert.ok(new Set(seen.map((s) => s.status)).size >= 5, `${locale}: the states were drawn`);
      for (const { status, places } of seen) {
        assert.deepEqual(places.slice(0, 2), before.slice(0, 2), `${locale}: "Get help" or the footer moved at "${status}"`);
      }
      for (const place of before) assert.ok(place.top >= 0 && place.bottom <= WINDOW.height, `${locale}: in view`);

      await p.emit('session-event', { status: 'error', code: null, message: SEVEN_LINE_REFUSAL, relay: null });
      await drawn(p.page);
      const status = p.page.locator('[data-testid=status]');
      const { lines, scrolls, bottom } = await linesOf(status);
      assert.ok(lines >= 7 && scrolls, `${locale}: a reason of ${lines} lines scrolls inside the status card`);
      const [card] = await placesOf(p.page, ['.configured-status']);
      assert.ok(bottom <= card.bottom, `${locale}: inside the card`);
      assert.ok((await status.textContent()).startsWith(REFUSED[locale]), `${locale}: the whole text`);
      assert.deepEqual((await placesOf(p.page, controls)).slice(0, 2), before.slice(0, 2), `${locale}: seven lines`);
      assert.equal(await overflowOf(p.page), 0, `${locale}: the page fits the window`);
      for (const [name, selector] of [['organisation', '[data-testid=org-name]'], ['deployment', '[data-testid=deployment-name]']]) {
        const cut = await p.page.locator(selector).evaluate((e) => e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight);
        assert.equal(cut, false, `${locale}: the ${name} name is whole`);
      }
      assert.equal(await p.page.textContent('[data-testid=deployment-name]'), 'Test Deployment');
      await keepScreenshot(p.page, `configured-seven-line-reason-${locale.slice(0, 2)}`);
    });
  }
});

test('configured at 480 x 520: a failed help request\'s message stands under "Get help" and the footer stays in place', async () => {
  const LONG =
    '503 Service Unavailable: no support agent is on duty for the deployment "Reception desk, ground floor" right now; ' +
    'your request was not passed on. Try again in a few minutes, or call the front desk on extension 200.';
  for (const locale of ['en-US', 'cs-CZ']) {
    for (const message of ['not provisioned', LONG]) {
      const what = `${locale}, ${message.length} characters`;
      const bridge = healthyApp({
        device_state: () => bound,
        current_session: () => ({ session: idleNow, service_connected: true }),
        device_post_ad_hoc_password: () => null,
        'shell:app_version': () => '0.6.2',
        device_request_help: () => {
          throw message;
        },
      });
      await withPage('/v2/configured', { bridge, locale, viewport: WINDOW }, async (p) => {
        await p.page.waitForSelector('[data-testid=public-id]');
        const controls = ['.help .btn', 'footer.bar', '.help .muted'];
        const before = await placesOf(p.page, controls);
        await p.page.locator('.help .btn').click();
        await p.page.waitForSelector('[data-testid=help-error]');
        await drawn(p.page);
        const after = await placesOf(p.page, controls);
        assert.deepEqual(after.slice(0, 2), before.slice(0, 2), `${what}: "Get help" or the footer moved`);
        assert.equal(await overflowOf(p.page), 0, `${what}: the page fits the window`);
        const error = p.page.locator('[data-testid=help-error]');
        assert.equal(await error.textContent(), message, `${what}: the whole text`);
        const [box] = await placesOf(p.page, ['[data-testid=help-error]']);
        assert.ok(box.top >= before[0].bottom && box.bottom <= after[2].top, `${what}: between the button and its subtitle`);
        assert.ok(after[2].bottom <= after[1].top, `${what}: the subtitle above the footer`);
        const { lines, scrolls } = await linesOf(error);
        if (message === LONG) assert.ok(lines > 2 && scrolls, `${what}: a message of ${lines} lines scrolls inside`);
        await keepScreenshot(p.page, `configured-help-failed-${message.length}-${locale.slice(0, 2)}`);
      });
    }
  }
});

test('configured: a device that is not provisioned shows the error and a Setup button', async () => {
  await withPage('/v2/configured', { bridge: healthyApp() }, async (p) => {
    await p.page.waitForSelector('[data-testid=configured-error]');
    assert.match(await p.page.textContent('[data-testid=configured-error]'), /^Host is not provisioned\./);
    await p.page.getByRole('button', { name: 'Setup' }).click();
    await p.page.waitForURL(`${env.server.origin}/v2/setup`);
  });
  await withPage('/v2/configured', {}, async (p) => {
    await p.page.getByText('Not authenticated. Open this page from a logged-in viewer.').waitFor();
    assert.equal(await p.page.getByRole('button', { name: 'Setup' }).count(), 0);
  });
});

test('configured in the browser preview: the page asks the development conductor itself', async () => {
  const seen = [];
  const conductor = (req, route) => {
    const path = new URL(req.url()).pathname;
    seen.push({ method: req.method(), path, auth: req.headers().authorization, body: req.postData() });
    const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    if (path === '/api/v1/orgs') return json([{ id: 'o 1', name: 'Preview Org', logo_url: null }]);
    if (path === '/api/v1/orgs/o%201/devices') return json([{ id: 'd1', display_name: 'Desk', public_id: '111 222 333', public_id_raw: '111222333' }]);
    if (path === '/api/v1/orgs/o%201/deployments') return json([{ id: 'dep9', name: 'Floor 2', logo_url: null }]);
    if (path.endsWith('/ad-hoc-password')) return route.fulfill({ status: 204 });
    if (path.endsWith('/support-request')) return json({ error: `no agents ${MARKUP}` }, 503);
    return json({}, 404);
  };
  const storage = { 'ov-admin-auth': JSON.stringify({ token: 'admin-token' }) };
  await withPage('/v2/configured', { conductor, storage }, async (p) => {
    await p.page.waitForSelector('[data-testid=public-id]');
    assert.equal(await p.page.textContent('[data-testid=org-name]'), 'Preview Org');
    assert.equal(await p.page.textContent('[data-testid=public-id]'), '111 222 333');
    assert.ok(seen.every((r) => r.auth === 'Bearer admin-token'));
    const push = seen.find((r) => r.path.endsWith('/ad-hoc-password'));
    assert.equal(push.path, '/api/v1/orgs/o%201/devices/d1/ad-hoc-password');
    assert.equal(JSON.parse(push.body).password.length, 8);

    await p.page.getByRole('button', { name: 'Get help' }).click();
    await p.page.waitForSelector('[data-testid=help-error]');
    assert.equal(await p.page.textContent('[data-testid=help-error]'), `no agents ${MARKUP}`);
    assert.deepEqual(JSON.parse(seen.at(-1).body), { deployment_config_id: 'dep9' });
    assert.equal(await p.page.getByRole('button', { name: 'Get help' }).isEnabled(), true, 'it can be pressed again');
  });
});

test('indicator: query parameters shown as plain text; closes itself when the session leaves paired', async () => {
  const q = new URLSearchParams({ code: '123-456-789', name: `  ${MARKUP}`, phone: '+420 601 234 567', avatar: 'javascript:alert(1)' });
  const bridge = { 'shell:window_destroy': () => null, 'shell:window_hide': () => null };
  await withPage(`/v2/indicator?${q}`, { bridge, viewport: { width: 340, height: 124 } }, async (p) => {
    await p.page.waitForSelector('.indicator');
    assert.equal(await p.page.textContent('[data-testid=viewer-name]'), `  ${MARKUP}`);
    assert.equal(await p.page.locator('.indicator b, .indicator img').count(), 0);
    assert.equal(await p.page.textContent('[data-testid=initial]'), '<');
    assert.equal(await p.page.textContent('[data-testid=viewer-code]'), 'Session ID: 123-456-789');
    assert.equal(await p.page.textContent('[data-testid=viewer-phone]'), '+420 601 234 567');
    await until(async () => (await p.page.textContent('[data-testid=duration]')) === 'Duration 0:01', 'a second counted', 6000);

    await p.emit('session-event', { status: 'PaIrEd' });
    await p.emit('session-event', { code: 'x' });
    await p.page.getByRole('button', { name: 'Dismiss' }).click();
    await until(() => p.calls.some((c) => c.cmd === 'shell:window_hide'), 'dismiss hides');
    assert.equal(p.calls.some((c) => c.cmd === 'shell:window_destroy'), false);
    await p.emit('session-event', { status: 'Reconnecting' });
    await until(() => p.calls.some((c) => c.cmd === 'shell:window_destroy'), 'the window destroyed');
  });
});

test('indicator with no parameters, in the browser preview', async () => {
  await withPage('/v2/indicator', {}, async (p) => {
    await p.page.waitForSelector('.indicator');
    assert.equal(await p.page.textContent('[data-testid=initial]'), '?');
    assert.equal(await p.page.textContent('[data-testid=viewer-name]'), 'Anonymous connection');
    assert.equal(await p.page.locator('[data-testid=viewer-phone], [data-testid=viewer-code]').count(), 0);
    const errors = [];
    p.page.on('console', (m) => errors.push(m.text()));
    await p.page.getByRole('button', { name: 'Dismiss' }).click();
    await until(() => errors.some((e) => e.startsWith('indicator dismiss failed')), 'the console note');
  });
});
