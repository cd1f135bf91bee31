// The main page against the fake bridge: the terms gate, the session code and
// password, renewal, sign-in and sign-up, pause, the permission prompts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FAILING_THEN_BACK, SEVEN_LINE_REFUSAL, WINDOW, drawn, healthyApp, keepScreenshot, launchBrowser, linesOf, openPage,
  overflowOf, placesOf, placesThrough, useBrowser, until,
} from './harness.js';

const env = useBrowser();

const TERMS = { 'ol-host-terms-accepted-version': '2026-06-26' };
const MARKUP = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

/** The page at /v2; with `clock`, its timers run on a clock the test can move on. */
async function withPage({ clock = false, ...options }, body) {
  const p = await openPage(env.browser, env.server.origin, options);
  try {
    if (clock) await p.page.clock.install();
    await p.page.goto(`${env.server.origin}/v2`);
    await body(p);
    assert.deepEqual(p.foreign, [], 'requests outside the page');
  } finally {
    await p.context.close();
  }
}
const starts = (p) => p.calls.filter((c) => c.cmd === 'start_session').map((c) => c.args.args);

test('the terms gate holds back the session until it is accepted, and remembers the version', async () => {
  await withPage({ bridge: healthyApp(), storage: { 'ol-host-terms-accepted-version': '2025-01-01' } }, async (p) => {
    await p.page.waitForSelector('.terms-gate');
    assert.equal(await p.page.locator('[data-testid=session-code]').count(), 0);
    await p.page.waitForTimeout(300);
    assert.equal(starts(p).length, 0, 'no start behind the gate');

    await p.page.getByRole('button', { name: 'I agree — enable remote access' }).click();
    await until(() => starts(p).length === 1, 'a start after the terms');
    const [args] = starts(p);
    assert.equal(args.mode, 'anonymous');
    assert.match(args.password, /^[a-hjkmnp-z2-9]{8}$/);
    assert.equal('desired_code' in args, false);
    assert.equal(await p.page.evaluate(() => localStorage.getItem('ol-host-terms-accepted-version')), '2026-06-26');
    assert.ok(p.diag().some((l) => l.startsWith('autoStartIfIdle ENTRY status=idle')), 'diagnostic lines reach diag_log');
  });
});

test('a session event shows the code and password; copy, show and hide work', async () => {
  await withPage({ bridge: healthyApp(), storage: TERMS, clipboard: true }, async (p) => {
    await p.page.waitForSelector('.code-card');
    assert.equal(await p.page.textContent('[data-testid=session-code]'), '— — — — — — — — —');
    assert.equal(await p.page.getByTitle('Copy ID').count(), 0, 'no copy button without a code');
    await p.emit('session-event', { status: 'waiting', code: '123-456-789', password: 'abcd2345', message: null, relay: null });
    await until(async () => (await p.page.textContent('[data-testid=session-code]')) === '123 456 789', 'the code');
    assert.equal(await p.page.textContent('[data-testid=password]'), '••••••••');
    assert.equal(await p.page.textContent('[data-testid=status]'), 'Ready for connections');

    await p.page.getByTitle('Show').click();
    assert.equal(await p.page.textContent('[data-testid=password]'), 'abcd2345');
    await p.page.getByTitle('Hide').click();
    assert.equal(await p.page.textContent('[data-testid=password]'), '••••••••');

    await p.page.getByTitle('Copy ID').click();
    await until(() => p.page.evaluate(async () => (await navigator.clipboard.readText()) === '123456789'), 'the copied code');
    await p.page.waitForSelector('.code-card .copied');
    await p.page.waitForSelector('.code-card .copied', { state: 'detached', timeout: 6000 });
    await p.page.getByTitle('Copy password').click();
    await until(() => p.page.evaluate(async () => (await navigator.clipboard.readText()) === 'abcd2345'), 'the copied password');

    await p.emit('session-event', { status: 'waiting', code: '123-456-789', rejected_code: '999-999-999' });
    await p.page.getByText('Code reassigned by the relay; the previous one was in use.').waitFor();
  });
});

test('renewing the password ends the session and asks for the same code again', async () => {
  await withPage({ bridge: healthyApp(), storage: TERMS }, async (p) => {
    await p.page.waitForSelector('.code-card');
    await until(() => starts(p).length === 1, 'the first start');
    await p.emit('session-event', { status: 'waiting', code: '123-456-789', password: 'abcd2345' });
    await p.page.getByTitle('Show').click();
    await p.page.getByTitle('Rotate password').click();
    await until(() => starts(p).length === 2, 'the renewed start');
    const renewed = starts(p)[1];
    assert.equal(renewed.desired_code, '123456789');
    assert.notEqual(renewed.password, 'abcd2345');
    assert.equal(await p.page.textContent('[data-testid=password]'), renewed.password);
    const names = p.names();
    assert.ok(names.lastIndexOf('end_session') < names.lastIndexOf('start_session'), 'ended before the new start');
  });
});

test('automatic starts ask for the last code again, unless the code rotates; a bound device starts by ticket', async () => {
  let policy = healthyApp().get_rotation_policy();
  await withPage({ bridge: healthyApp({ get_rotation_policy: () => policy }), storage: TERMS }, async (p) => {
    await until(() => starts(p).length === 1, 'the first start');
    await p.emit('session-event', { status: 'waiting', code: '123-456-789' });
    // The policy is read again after each successful start.
    policy = { ...policy, rotate_code_on_disconnect: true };
    await p.emit('session-event', { status: 'idle', code: null });
    await until(() => starts(p).length === 2, 'the start after idle');
    assert.equal(starts(p)[1].desired_code, '123456789');
    assert.equal(starts(p)[1].password, starts(p)[0].password, 'the same password without rotation');

    await until(() => p.names().filter((n) => n === 'get_rotation_policy').length >= 3, 'the policy reread');
    await p.emit('session-event', { status: 'waiting', code: '123-456-789' });
    await p.emit('session-event', { status: 'idle', code: '123-456-789' });
    await until(() => starts(p).length === 3, 'the start after the next idle');
    assert.equal('desired_code' in starts(p)[2], false);
    assert.equal(await p.page.textContent('[data-testid=session-code]'), '— — — — — — — — —');
  });
  const bound = { ...healthyApp().device_state(), provisioned: true, configured: false, organization_name: 'Acme' };
  await withPage({ bridge: healthyApp({ device_state: () => bound }), storage: TERMS }, async (p) => {
    await until(() => starts(p).length === 1, 'the first start');
    assert.deepEqual(Object.keys(starts(p)[0]), ['mode', 'password']);
    assert.equal(starts(p)[0].mode, 'ticket');
  });
});

test('a failed start shows its text, as text, and arms one retry', async () => {
  const bridge = healthyApp({
    start_session: () => {
      throw new Error(`relay pick: ${MARKUP}`);
    },
  });
  await withPage({ bridge, storage: TERMS }, async (p) => {
    await p.page.waitForSelector('[data-testid=status-message]');
    assert.equal(await p.page.textContent('[data-testid=status-message]'), `relay pick: ${MARKUP}`);
    assert.equal(await p.page.locator('.code-card b, .code-card img[src=x]').count(), 0, 'no markup from outside');
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await p.page.textContent('[data-testid=status]'), 'Error');
    await p.page.waitForTimeout(300);
    assert.equal(starts(p).length, 1, 'the change to error starts nothing while the retry is armed');
    assert.ok(p.diag().includes('autoStartIfIdle: scheduling auto-retry in 30s (err=relay pick: ' + MARKUP + ')'));
  });
});

// The runner in the application reports each attempt ("connecting") and its
// failure ("error" with the reason), then waits 1, 2, 4, 8 and 15 s before
// the next: the page must not start one of its own in between, which would
// abort the runner and its wait.
test('a session that keeps failing is left to its runner; the page says why while it waits', async () => {
  const cases = [
    {
      locale: 'en-US',
      status: 'Error',
      reasons: [
        ['relay-certificate-mismatch', "The relay's certificate does not match the pinned fingerprint. Tell your administrator."],
        ['relay-no-answer:10', 'The relay did not answer within 10 s. Check your network connection.'],
        ['relay-refused:ticket expired', 'The relay refused the connection: ticket expired'],
        ['relay-closed', 'The relay closed the connection. Trying again shortly.'],
        [`await relay messages: ${MARKUP}`, `await relay messages: ${MARKUP}`],
      ],
    },
    {
      locale: 'cs-CZ',
      status: 'Chyba',
      reasons: [
        ['relay-no-answer:10', 'Server neodpověděl do 10 s. Zkontrolujte připojení k síti.'],
        ['relay-closed', 'Server spojení ukončil. Za chvíli to zkusíme znovu.'],
      ],
    },
  ];
  for (const c of cases) {
    const p = await openPage(env.browser, env.server.origin, { bridge: healthyApp(), storage: TERMS, locale: c.locale });
    try {
      await p.page.clock.install();
      await p.page.goto(`${env.server.origin}/v2`);
      await until(() => starts(p).length === 1, 'the first start');
      let wait = 1_000;
      for (const [message, shown] of c.reasons) {
        await p.emit('session-event', { status: 'connecting', code: null, message: null, relay: null });
        await p.emit('session-event', { status: 'error', code: null, message, relay: null });
        assert.equal(await p.page.locator('[data-testid=status-message]').textContent(), shown, `${c.locale}: ${message}`);
        assert.equal(await p.page.textContent('[data-testid=status]'), c.status);
        await p.page.clock.runFor(wait);
        wait = Math.min(wait * 2, 15_000);
        assert.equal(await p.page.locator('[data-testid=status-message]').textContent(), shown, 'still shown while it waits');
      }
      // And well past the page's own retry delay.
      await p.page.clock.runFor(60_000);
      await p.page.waitForTimeout(200);
      assert.equal(starts(p).length, 1, `${c.locale}: the page started no session of its own`);
      assert.equal(p.diag().some((l) => l.startsWith('autoStartIfIdle ENTRY status=error')), false);
      assert.equal(await p.page.locator('.code-card b, .code-card img[src=x]').count(), 0, 'no markup from outside');

      // A session that falls back to idle is the page's to start again.
      await p.emit('session-event', { status: 'idle', code: null, message: null, relay: null });
      await until(() => starts(p).length === 2, 'a start after idle');
    } finally {
      await p.context.close();
    }
  }
});

test('sign-in: a failure stays in the form as text; success shows the signed-in view and restarts', async () => {
  let signedIn = false;
  const bridge = healthyApp({
    login: ({ email, password }) => {
      if (password !== 'correct horse') throw `401: ${MARKUP}`;
      signedIn = true;
      return { id: 'u1', email, email_verified: true, is_admin: false, default_org_id: 'o1' };
    },
    auth_state: () => ({ logged_in: signedIn, email: signedIn ? 'jana@example.com' : null, conductor_url: 'x', has_machine_credential: false }),
    list_my_devices: () => [
      { id: 'old', public_id: '111 111 111', display_name: 'Old Mac', last_seen_at: '2026-01-01T00:00:00Z' },
      { id: 'new', public_id: '222 333 444', display_name: 'New Mac', last_seen_at: '2026-06-01T00:00:00Z' },
    ],
  });
  await withPage({ bridge, storage: TERMS }, async (p) => {
    await p.page.waitForSelector('.code-card');
    await p.emit('session-event', { status: 'waiting', code: '123-456-789' });
    await p.page.getByRole('button', { name: 'Sign in instead' }).click();
    await p.page.fill('#email', 'jana@example.com');
    await p.page.fill('#password', 'wrong');
    await p.page.locator('form.sign-in button[type=submit]').click();
    await p.page.waitForSelector('[data-testid=form-error]');
    assert.equal(await p.page.textContent('[data-testid=form-error]'), `401: ${MARKUP}`);
    assert.equal(await p.page.locator('form.sign-in b').count(), 0);
    assert.equal(await p.page.inputValue('#password'), 'wrong', 'the fields stay as typed');

    await p.page.fill('#password', 'correct horse');
    const before = starts(p).length;
    await p.page.locator('form.sign-in button[type=submit]').click();
    await p.page.waitForSelector('.signed-in');
    assert.equal(await p.page.textContent('[data-testid=device-name]'), 'New Mac', 'the most recently seen device');
    assert.equal(await p.page.textContent('[data-testid=public-id]'), '123 456 789', 'the code that still serves');
    assert.ok(p.names().includes('end_session'), 'the running session is ended');
    // The application answers an ended session with an idle event.
    await p.emit('session-event', { status: 'idle', code: null });
    await until(async () => (await p.page.textContent('[data-testid=public-id]')) === '222 333 444', 'the public ID');
    await until(() => starts(p).length > before, 'a start after sign-in');
  });
});

// Signing in registers the machine: the application itself ends the session
// of this process that ran without that identity and says idle, marked,
// from which the page starts the ticket session. The sign-in must not end
// that one and start a third, nor start another when the new one failed at
// once (its runner retries it).
test('sign-in that registers the machine: the session the application ended is started again once', async () => {
  for (const outcome of ['connecting', 'error']) {
    let signedIn = false;
    let emit = null;
    const device = healthyApp().device_state();
    const bridge = healthyApp({
      login: async ({ email }) => {
        signedIn = true;
        await emit('session-event', { status: 'idle', code: null, identity_changed: true });
        return { id: 'u1', email, email_verified: true, is_admin: false, default_org_id: 'o1' };
      },
      auth_state: () => ({ logged_in: signedIn, email: signedIn ? 'jana@example.com' : null, conductor_url: 'x', has_machine_credential: signedIn }),
      device_state: () => ({ ...device, provisioned: signedIn, public_id_raw: signedIn ? '222333444' : null }),
      list_my_devices: () => [{ id: 'new', public_id: '222 333 444', display_name: 'New Mac', last_seen_at: null }],
      // As the application does: a start reports connecting (and, on a
      // stale pin, the failure at once), an end idle.
      start_session: async () => {
        await emit('session-event', { status: 'connecting', code: null });
        if (signedIn && outcome === 'error') await emit('session-event', { status: 'error', code: null, message: 'pin' });
        return null;
      },
      end_session: async () => {
        await emit('session-event', { status: 'idle', code: null });
        return null;
      },
    });
    await withPage({ bridge, storage: TERMS }, async (p) => {
      emit = p.emit;
      await until(() => starts(p).length === 1, `${outcome}: the anonymous start`);
      await p.emit('session-event', { status: 'waiting', code: '123-456-789' });
      await p.page.getByRole('button', { name: 'Sign in instead' }).click();
      await p.page.fill('#email', 'jana@example.com');
      await p.page.fill('#password', 'correct horse');
      const before = p.names().length;
      await p.page.locator('form.sign-in button[type=submit]').click();
      await p.page.waitForSelector('.signed-in');
      await until(() => starts(p).length === 2, `${outcome}: the ticket start`);
      await p.page.waitForTimeout(500);
      const after = p.names().slice(before);
      assert.equal(after.filter((n) => n === 'start_session').length, 1, `${outcome}: one start: ${after.join(' ')}`);
      assert.equal(after.includes('end_session'), false, `${outcome}: the new session is not ended`);
      assert.equal(starts(p)[1].mode, 'ticket');
    });
  }
});

test('sign-up switches back to sign-in with the notice and empties only the password', async () => {
  const bridge = healthyApp({ signup: ({ email }) => ({ id: 'u2', email, email_verified: false, is_admin: false, default_org_id: null }) });
  await withPage({ bridge, storage: TERMS }, async (p) => {
    await p.page.getByRole('button', { name: 'Sign in instead' }).click();
    await p.page.getByRole('tab', { name: 'Create account' }).click();
    assert.equal(await p.page.getAttribute('#password', 'autocomplete'), 'new-password');
    await p.page.fill('#email', 'new@example.com');
    await p.page.fill('#password', 'short');
    await p.page.locator('form.sign-in button[type=submit]').click();
    await p.page.waitForTimeout(200);
    assert.equal(p.names().includes('signup'), false, 'the browser checks the minimum length first');
    await p.page.fill('#password', 'long enough pw');
    await p.page.locator('form.sign-in button[type=submit]').click();
    await p.page.getByText('Check your email for a verification link.').waitFor();
    assert.equal(await p.page.getAttribute('[role=tab][aria-selected=true]', 'class'), 'tab active');
    assert.equal(await p.page.textContent('[role=tab][aria-selected=true]'), 'Sign in');
    assert.equal(await p.page.inputValue('#email'), 'new@example.com');
    assert.equal(await p.page.inputValue('#password'), '');
  });
});

test('signed in: pause ends the session until resume; a missing permission blocks starts and opens its pane', async () => {
  let permissions = { screen_recording: true, accessibility: true };
  const bridge = healthyApp({
    auth_state: () => ({ logged_in: true, email: 'jana@example.com', conductor_url: 'x', has_machine_credential: true }),
    list_my_devices: () => [{ id: 'd1', public_id: '482 913 057', display_name: 'Jana’s Mac', last_seen_at: null }],
    check_permissions: () => permissions,
    open_permission_pane: () => null,
    logout: () => null,
  });
  await withPage({ bridge }, async (p) => {
    await p.page.waitForSelector('.signed-in');
    await until(() => starts(p).length === 1, 'the first start');
    await p.emit('session-event', { status: 'waiting', code: '482-913-057' });

    await p.page.getByRole('button', { name: 'Pause sharing' }).click();
    await p.page.getByRole('button', { name: 'Resume' }).waitFor();
    assert.equal(await p.page.textContent('.status-box .status-dot'), 'Paused');
    assert.ok(p.names().includes('end_session'));
    await p.emit('session-event', { status: 'idle', code: null });
    await p.page.waitForTimeout(300);
    assert.equal(starts(p).length, 1, 'nothing starts while paused');
    await p.page.getByRole('button', { name: 'Resume' }).click();
    await until(() => starts(p).length === 2, 'a start on resume');

    permissions = { screen_recording: false, accessibility: true };
    await p.page.waitForSelector('[data-testid=permissions]', { timeout: 10_000 });
    const lines = await p.page.locator('[data-testid=permissions] li').allTextContents();
    assert.equal(lines.length, 1);
    assert.match(lines[0], /Screen Recording/);
    await p.page.getByRole('button', { name: 'Open Settings' }).click();
    await until(() => p.calls.some((c) => c.cmd === 'open_permission_pane'), 'the pane');
    assert.deepEqual(p.calls.find((c) => c.cmd === 'open_permission_pane').args, { pane: 'screen-recording' });
    await p.emit('session-event', { status: 'idle', code: null });
    assert.ok(await p.page.getByRole('button', { name: 'Pause sharing' }).isDisabled());
    await p.page.waitForTimeout(300);
    assert.equal(starts(p).length, 2, 'no start without the permission');

    permissions = { screen_recording: true, accessibility: true };
    await p.page.waitForSelector('[data-testid=permissions]', { state: 'detached', timeout: 10_000 });
    assert.equal(starts(p).length, 2, 'granting alone starts nothing');

    await p.page.getByRole('button', { name: 'Sign out' }).click();
    assert.ok(p.calls.some((c) => c.cmd === 'logout'));
  });
});

test('account refresh: an empty device list registers the Mac once and lists again; a missing organisation name is fetched', async () => {
  let registered = false;
  const bridge = healthyApp({
    auth_state: () => ({ logged_in: true, email: 'jana@example.com', conductor_url: 'x', has_machine_credential: true }),
    list_my_devices: () => (registered ? [{ id: 'mine', public_id: '555 666 777', display_name: 'Mine', last_seen_at: null }] : []),
    register_machine: () => ((registered = true), null),
    device_state: () => ({ ...healthyApp().device_state(), provisioned: true, device_id: 'mine', organization_name: null }),
  });
  await withPage({ bridge }, async (p) => {
    await p.page.waitForSelector('.signed-in');
    await until(async () => (await p.page.textContent('[data-testid=device-name]')) === 'Mine', 'the registered device');
    const names = p.names();
    const firstList = names.indexOf('list_my_devices');
    assert.deepEqual(names.slice(firstList, firstList + 3), ['list_my_devices', 'register_machine', 'list_my_devices']);
    await until(() => p.names().filter((n) => n === 'register_machine').length === 2, 'the organisation-name fetch');
  });
});

test('a configured device forwards to the configured page at mount and on host-mode-changed', async () => {
  const configured = { ...healthyApp().device_state(), provisioned: true, configured: true, organization_name: 'Acme' };
  // A daemon serves the session, so the configured page starts none either.
  const daemon = () => ({ session: { status: 'idle', code: null, message: null, relay: null }, service_connected: true });
  const bridge = healthyApp({ device_state: () => configured, device_post_ad_hoc_password: () => null, current_session: daemon });
  await withPage({ bridge }, async (p) => {
    await p.page.waitForURL(`${env.server.origin}/v2/configured`);
    await p.page.waitForSelector('[data-testid=public-id]');
    await p.page.waitForTimeout(300);
    assert.equal(p.calls.filter((c) => c.cmd === 'start_session').length, 0);
  });
  await withPage({ bridge: healthyApp({ device_post_ad_hoc_password: () => null }), storage: TERMS }, async (p) => {
    await p.page.waitForSelector('.code-card');
    await p.emit('host-mode-changed', 'configured');
    await p.page.waitForURL(`${env.server.origin}/v2/configured`);
  });
});

test('in the browser preview the page signs in with the fixed answers', async () => {
  await withPage({ storage: TERMS }, async (p) => {
    await p.page.getByRole('button', { name: 'Sign in instead' }).click();
    await p.page.fill('#email', 'demo@orvendal.test');
    await p.page.fill('#password', 'seven77');
    await p.page.locator('form.sign-in button[type=submit]').click();
    await p.page.getByText('invalid credentials (mock)').waitFor();
    await p.page.fill('#password', 'eight888');
    await p.page.locator('form.sign-in button[type=submit]').click();
    await p.page.waitForSelector('.signed-in');
    assert.equal(await p.page.textContent('[data-testid=device-name]'), 'MacBook Air (this Mac)');
    await p.page.getByRole('button', { name: 'Pause sharing' }).click();
    await p.page.getByRole('button', { name: 'Resume' }).waitFor();
    await p.page.getByRole('button', { name: 'Sign out' }).click();
    await p.page.waitForSelector('.code-card');
  });
});

test('leaving the page while a start is under way: when it then fails, no page starts another', async () => {
  let failStart;
  const bridge = healthyApp({
    start_session: () => new Promise((_, reject) => (failStart = reject)),
    device_post_ad_hoc_password: () => null,
  });
  const p = await openPage(env.browser, env.server.origin, { bridge, storage: TERMS });
  try {
    await p.page.clock.install();
    await p.page.goto(`${env.server.origin}/v2`);
    await until(() => starts(p).length === 1, 'the first start');
    await p.emit('host-mode-changed', 'configured');
    await p.page.waitForURL(`${env.server.origin}/v2/configured`);
    await p.page.waitForSelector('[data-testid=configured-error]');
    failStart(new Error('relay pick: timed out'));
    // Well past two retry delays.
    for (let i = 0; i < 4; i++) await p.page.clock.runFor(20_000);
    await p.page.waitForTimeout(200);
    assert.equal(starts(p).length, 1, 'the page left behind started nothing more');
    assert.equal(p.diag().some((l) => l.startsWith('autoStartIfIdle: scheduling auto-retry')), false);
  } finally {
    await p.context.close();
  }
});

// What the page shows in its error boxes: a start that failed (a plain one,
// and one far longer than any box), a refused sign-in.
const START_FAILURES = [
  'relay pick: POST https://conductor.orvendal.com/api/v1/relays/pick: connect: Connection refused',
  `relay connect: ${'the relay refused the ticket; '.repeat(16)}`,
];
const LOGIN_FAILURE = '401 Unauthorized: {"error":"invalid email or password"}';
const overflow = (p) => p.page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
async function inView(p, selector) {
  const box = await p.page.locator(selector).boundingBox();
  return box && box.y >= 0 && box.y + box.height <= WINDOW.height;
}

test('at the window size of 480 x 520 the gate, the code card and the open sign-in form fit without scrolling', async () => {
  for (const locale of ['en-US', 'cs-CZ']) {
    await withPage({ bridge: healthyApp(), locale, viewport: WINDOW }, async (p) => {
      await p.page.waitForSelector('.terms-gate');
      assert.equal(await overflow(p), 0, `${locale}: the terms gate`);
    });
    await withPage({ bridge: healthyApp(), storage: TERMS, locale, viewport: WINDOW }, async (p) => {
      await p.page.waitForSelector('.code-card');
      await p.emit('session-event', { status: 'waiting', code: '123-456-789', password: 'abcd2345' });
      await until(async () => (await p.page.textContent('[data-testid=session-code]')) === '123 456 789', 'the code');
      assert.equal(await overflow(p), 0, `${locale}: the code card with the invitation`);
      await p.page.locator('.pitch button').click();
      await p.page.waitForSelector('form.sign-in');
      assert.equal(await overflow(p), 0, `${locale}: the open sign-in form`);
      assert.ok(await inView(p, 'form.sign-in button[type=submit]'), `${locale}: the form's button is in view`);
    });
  }
});

test('at 480 x 520 a failed start and a refused sign-in keep the footer links and the form\'s button in view', async () => {
  for (const locale of ['en-US', 'cs-CZ']) {
    for (const failure of START_FAILURES) {
      const what = `${locale}, ${failure.length} characters`;
      const bridge = healthyApp({
        start_session: () => {
          throw new Error(failure);
        },
        login: () => {
          throw LOGIN_FAILURE;
        },
      });
      await withPage({ bridge, storage: TERMS, locale, viewport: WINDOW }, async (p) => {
        await p.page.waitForSelector('[data-testid=status-message]');
        assert.equal(await p.page.textContent('[data-testid=status-message]'), failure, 'the whole text is there');
        assert.equal(await overflow(p), 0, `${what}: the code card with its error`);
        assert.ok(await inView(p, 'footer.legal'), `${what}: the footer links`);
        // A code the relay reassigned a moment ago says so beside the error.
        await p.emit('session-event', { status: 'error', code: '123-456-789', message: failure, rejected_code: '999-999-999' });
        await p.page.waitForSelector('.code-card .amber');
        assert.equal(await overflow(p), 0, `${what}: the error with the reassigned-code hint`);
        assert.ok(await inView(p, 'footer.legal'), `${what}: the footer links under the hint`);
      });
      await withPage({ bridge, storage: TERMS, locale, viewport: WINDOW }, async (p) => {
        await p.page.waitForSelector('[data-testid=status-message]');
        await p.page.locator('.pitch button').click();
        await p.page.fill('#email', 'jana@example.com');
        await p.page.fill('#password', 'wrong');
        await p.page.locator('form.sign-in button[type=submit]').click();
        await p.page.waitForSelector('[data-testid=form-error]');
        assert.equal(await p.page.textContent('[data-testid=form-error]'), LOGIN_FAILURE);
        assert.equal(await overflow(p), 0, `${what}: the sign-in form with both errors`);
        assert.ok(await inView(p, 'form.sign-in button[type=submit]'), `${what}: the form's button under its error`);
      });
    }
  }
});

// The web view's own scrollbars are overlay ones: each time a box becomes
// scrollable they show, then fade out repainting the view for seconds, and
// the error box comes back with every failed attempt. The page draws its
// own instead: chromium, told to show scrollbars, draws them at the page's
// 8 px, not at its own 15 px.
test('a failure too long for its box, and a view taller than the window, scroll with the page\'s own scrollbars', async () => {
  const bridge = healthyApp({
    start_session: () => {
      throw new Error(START_FAILURES[1]);
    },
  });
  const browser = await launchBrowser({ scrollbars: true });
  try {
    const p = await openPage(browser, env.server.origin, { bridge, storage: TERMS, viewport: WINDOW });
    try {
      await p.page.goto(`${env.server.origin}/v2`);
      // The box keeps its padding still and scrolls the text inside it.
      const box = p.page.locator('[data-testid=status-message] .note-scroll');
      await box.waitFor();
      const bar = () =>
        box.evaluate((e) => {
          const s = getComputedStyle(e);
          return e.offsetWidth - e.clientWidth - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
        });
      assert.ok(await box.evaluate((e) => e.scrollHeight > e.clientHeight), 'the box scrolls its text');
      assert.equal(await bar(), 8, 'the error box');
      await p.page.locator('.pitch button').click();
      await p.page.waitForSelector('form.sign-in');
      assert.equal(await bar(), 8, 'the error box beside the open sign-in form');
      await p.page.setViewportSize({ width: WINDOW.width, height: 360 });
      const view = await p.page.evaluate(() => window.innerWidth - document.documentElement.clientWidth);
      assert.equal(view, 8, 'the view in a window too low for it');
    } finally {
      await p.context.close();
    }
  } finally {
    await browser.close();
  }
});

// A renewal ends the running session and starts one with the new password;
// with the conductor down that start fails and nothing runs: the card must
// say so, and get back to a live session once the conductor answers.
test('a renewal while the conductor is down says why, and the card is live again once it answers', async () => {
  let conductorUp = true;
  let emit = null;
  const down = 'relay pick: transport: error sending request for url (https://conductor.test/api/v1/relays/pick)';
  const bridge = healthyApp({
    start_session: () => {
      if (!conductorUp) throw down;
      return null;
    },
    // As the application does: an end says idle.
    end_session: async () => (await emit('session-event', { status: 'idle', code: null, message: null, relay: null }), null),
  });
  const p = await openPage(env.browser, env.server.origin, { bridge, storage: TERMS });
  try {
    emit = p.emit;
    await p.page.clock.install();
    await p.page.goto(`${env.server.origin}/v2`);
    await until(() => starts(p).length === 1, 'the first start');
    await p.emit('session-event', { status: 'waiting', code: '123-456-789', password: 'abcd2345', message: null, relay: null });
    await p.page.getByTitle('Show').click();

    conductorUp = false;
    await p.page.getByTitle('Rotate password').click();
    await p.page.waitForSelector('[data-testid=status-message]');
    assert.equal(await p.page.textContent('[data-testid=status]'), 'Error');
    assert.equal(await p.page.textContent('[data-testid=status-message]'), down);
    const renewed = starts(p)[1].password;
    assert.equal(await p.page.textContent('[data-testid=password]'), renewed);
    await keepScreenshot(p.page, 'renewal-conductor-down');

    conductorUp = true;
    await p.page.clock.runFor(29_000);
    await p.page.waitForTimeout(200);
    assert.equal(starts(p).length, 2, 'no start before the retry delay');
    await p.page.clock.runFor(1_000);
    await until(() => starts(p).length === 3, 'the retry');
    assert.deepEqual(starts(p)[2], { mode: 'anonymous', password: renewed, desired_code: '123456789' });
    // What the application then says of the session it started.
    await p.emit('session-event', { status: 'waiting', code: '123-456-789', password: renewed, message: null, relay: null });
    await until(async () => (await p.page.textContent('[data-testid=status]')) === 'Ready for connections', 'live');
    assert.equal(await p.page.locator('[data-testid=status-message]').count(), 0);
    assert.equal(await p.page.locator('.code-card .status-dot-mark.online').count(), 1);
    await keepScreenshot(p.page, 'renewal-conductor-back');

    await p.page.clock.runFor(120_000);
    await p.page.waitForTimeout(200);
    assert.equal(starts(p).length, 3, 'one retry, and nothing more once it runs');
  } finally {
    await p.context.close();
  }
});

// While a relay fails the status switches at every attempt between its
// failure and "Connecting"; what stands under it must not move meanwhile,
// nor when the session comes back, and a long reason must not push the
// controls out of the window.
const REFUSED = {
  'en-US': 'The relay refused the connection: ticket rejected for device 482913057',
  'cs-CZ': 'Server spojení odmítl: ticket rejected for device 482913057',
};
async function sevenLinesInBox(p, locale, room) {
  await p.emit('session-event', { status: 'error', code: null, message: SEVEN_LINE_REFUSAL, relay: null });
  await drawn(p.page);
  const text = p.page.locator('[data-testid=status-message] .note-scroll');
  const { lines, scrolls, bottom } = await linesOf(text);
  assert.ok(lines >= 7, `${locale}: a reason of ${lines} lines`);
  assert.ok(scrolls, `${locale}: it scrolls inside its box`);
  const [box] = await placesOf(p.page, [room]);
  assert.ok(bottom <= box.bottom + 0.5, `${locale}: the text stays in its room`);
  const whole = await text.textContent();
  assert.ok(whole.startsWith(REFUSED[locale]) && whole.endsWith('at 2026-12-17 16:40:53 UTC.'), `${locale}: the whole text`);
  assert.equal(await overflowOf(p.page), 0, `${locale}: the page fits the window`);
}
function assertStill(seen, before, what) {
  assert.ok(new Set(seen.map((s) => s.status)).size >= 5, `${what}: the states were drawn: ${seen.map((s) => s.status)}`);
  for (const { status, places } of seen) assert.deepEqual(places, before, `${what}: moved at "${status}"`);
  for (const place of before) assert.ok(place.top >= 0 && place.bottom <= WINDOW.height, `${what}: in view`);
}

// The reassigned-code hint stands under the code, inside the ID's section,
// and comes for 30 s with the relay's reassignment: what the card holds
// below it must stay put as it comes and goes.
const UNDER_THE_HINT = ['.code-card .label-row .btn', '.code-card [data-testid=password]', '.code-card .status-row', '.code-card .status-note'];
async function assertHintUnderCode(p, what) {
  const hint = p.page.locator('[data-testid=code-hint]');
  const inIdSection = await hint.evaluate((e) => !!e.closest('.field')?.querySelector('[data-testid=session-code]'));
  assert.ok(inIdSection, `${what}: the hint in the ID's section`);
  const [code, shown, section] = await placesOf(p.page, ['[data-testid=session-code]', '[data-testid=code-hint]', '.code-card .field']);
  assert.ok(shown.top >= code.bottom && shown.bottom <= section.bottom, `${what}: the hint under the code, whole`);
}

test('at 480 x 520 the anonymous card keeps the sign-in invitation, the form and the links in place while the relay fails and comes back', async () => {
  for (const locale of ['en-US', 'cs-CZ']) {
    for (const formOpen of [false, true]) {
      const what = `${locale}, sign-in form ${formOpen ? 'open' : 'closed'}`;
      await withPage({ bridge: healthyApp(), storage: TERMS, locale, viewport: WINDOW, clock: true }, async (p) => {
        const shot = (name) => keepScreenshot(p.page, `main-${formOpen ? 'sign-in' : 'code-card'}-${name}-${locale.slice(0, 2)}`);
        await p.page.waitForSelector('.code-card');
        if (formOpen) {
          await p.page.locator('.pitch button').click();
          await p.page.waitForSelector('form.sign-in');
        }
        const hint = p.page.locator('[data-testid=code-hint]');
        const controls = [
          ...UNDER_THE_HINT,
          ...(formOpen ? ['#email', '#password', 'form.sign-in button[type=submit]', 'footer.legal'] : ['.pitch button', 'footer.legal']),
        ];
        assert.equal(await hint.isVisible(), false, `${what}: no hint before a reassignment`);
        const before = await placesOf(p.page, controls);
        // The timeline's relay assigns another code on its way back.
        assertStill(await placesThrough(p, FAILING_THEN_BACK, controls), before, what);
        assert.ok(await hint.isVisible(), `${what}: the hint after the reassignment`);
        await assertHintUnderCode(p, what);
        await sevenLinesInBox(p, locale, '.code-card .status-note');
        assert.deepEqual(await placesOf(p.page, controls), before, `${what}: the reason of seven lines beside the hint`);
        await shot('reassigned');

        await p.page.clock.runFor(30_000);
        await until(async () => !(await hint.isVisible()), `${what}: the hint gone after 30 s`);
        await drawn(p.page);
        assert.deepEqual(await placesOf(p.page, controls), before, `${what}: the hint gone`);
        if (!formOpen) await shot('seven-line-reason');
      });
    }
  }
});

test('at 480 x 520 the signed-in view keeps its controls in place and shows the code the session serves under', async () => {
  const signedIn = (permissions) =>
    healthyApp({
      auth_state: () => ({ logged_in: true, email: 'jana.novak@example.com', conductor_url: 'x', has_machine_credential: true }),
      list_my_devices: () => [{ id: 'd1', public_id: '482 913 057', display_name: 'Jana’s MacBook Pro', last_seen_at: null }],
      check_permissions: () => permissions,
    });
  // A session the daemon runs goes on reporting while this application
  // lacks a permission, and the warning's buttons stand under the status.
  for (const locale of ['en-US', 'cs-CZ']) {
    const bridge = signedIn({ screen_recording: false, accessibility: true });
    await withPage({ bridge, locale, viewport: WINDOW }, async (p) => {
      const settings = '[data-testid=permissions] .btn';
      await p.page.waitForSelector(settings);
      const controls = ['[data-testid=pause]', settings];
      const before = await placesOf(p.page, controls);
      assertStill(await placesThrough(p, FAILING_THEN_BACK, controls, '.status-box .status-dot'), before, `${locale}, a permission missing`);
    });
  }
  for (const locale of ['en-US', 'cs-CZ']) {
    const bridge = signedIn({ screen_recording: true, accessibility: true });
    await withPage({ bridge, locale, viewport: WINDOW, clipboard: true }, async (p) => {
      await p.page.waitForSelector('.signed-in');
      await until(() => starts(p).length === 1, 'the first start');
      const controls = ['[data-testid=pause]', 'footer.bottom .footer-group:last-child .btn:first-child', 'footer.bottom .footer-group:last-child .btn:last-child'];
      const before = await placesOf(p.page, controls);
      const seen = await placesThrough(p, FAILING_THEN_BACK, controls, '.status-box .status-dot');
      assertStill(seen, before, locale);
      await sevenLinesInBox(p, locale, '.signed-in .status-box');

      // The relay gave the session another code than the public ID: that
      // code is the one a viewer reaches, and the one shown and copied.
      const id = () => p.page.textContent('[data-testid=public-id]');
      await p.emit('session-event', { status: 'waiting', code: '644-179-569', message: null, relay: null, rejected_code: '482-913-057' });
      await until(async () => (await id()) === '644 179 569', `${locale}: the code the relay assigned`);
      await p.page.locator('[data-testid=public-id] ~ button').click();
      await until(() => p.page.evaluate(async () => (await navigator.clipboard.readText()) === '644179569'), 'the copied code');
      await p.emit('session-event', { status: 'idle', code: null, message: null, relay: null });
      await until(async () => (await id()) === '482 913 057', `${locale}: no session serves: the public ID`);
      await p.emit('session-event', { status: 'waiting', code: '482-913-057', message: null, relay: null });
      await drawn(p.page);
      assert.equal(await id(), '482 913 057', `${locale}: the session serves under the public ID`);
    });
  }
});
