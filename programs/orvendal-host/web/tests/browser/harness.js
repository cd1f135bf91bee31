// Serves the built page on loopback and drives Debian's chromium against it,
// with a fake bridge that records commands and answers from a script.
import { createServer } from 'node:http';
import { mkdir, readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const webRoot = new URL('../../', import.meta.url).pathname;
const dist = join(webRoot, 'dist');
export const screenshotDir = join(webRoot, 'test-output', 'screenshots');

const PREVIEW_CONDUCTOR = 'http://localhost:8080/';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

/** The page files over HTTP on 127.0.0.1, with index.html for every client-side route. */
export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = extname(path) ? join(dist, path) : join(dist, 'index.html');
    try {
      const body = await readFile(file.startsWith(dist) ? file : join(dist, 'missing'));
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

/** Chromium without a window; with `scrollbars` it draws scrollbars, which it hides by default there. */
export function launchBrowser({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-default-apps',
    ],
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
  });
}

/**
 * A fresh browser context (its own empty storage) and page. With `bridge`,
 * the page sees the application's bridge; its commands land in `calls` and
 * are answered by the handler of the same name. With `conductor`, requests
 * to the preview's development conductor go to it. Every other request that
 * leaves the test server is refused and noted in `foreign`.
 */
export async function openPage(browser, origin, { bridge, conductor, locale = 'en-US', storage = {}, clipboard = false, viewport = { width: 480, height: 520 } } = {},
) {
  const context = await browser.newContext({ locale, viewport });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  const calls = [];
  const foreign = [];
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(origin)) return route.continue();
    if (conductor && url.startsWith(PREVIEW_CONDUCTOR)) return conductor(route.request(), route);
    foreign.push(url);
    return route.abort();
  });
  await page.addInitScript((items) => {
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  if (bridge) {
    await page.exposeFunction('__native', async (message) => {
      calls.push(message);
      const handler = bridge[message.cmd];
      if (!handler) throw new Error(`no such command: ${message.cmd}`);
      return handler(message.args);
    });
    // The shell's page API, as the application puts it into the page.
    await page.addInitScript(() => {
      const fail = (e) => {
        throw String((e && e.message) || e);
      };
      window.__ORVENDAL__ = Object.freeze({
        invoke: (command, args) => window.__native({ cmd: command, args: args ?? {} }).then((v) => v ?? null, fail),
        listen: (event, handler) => {
          const entry = (e) => e.detail.event === event && handler({ event, payload: e.detail.payload });
          document.addEventListener('test-native-event', entry);
          return Promise.resolve(() => document.removeEventListener('test-native-event', entry));
        },
      });
    });
  }
  const emit = (event, payload) =>
    page.evaluate(
      ([event, payload]) =>
        document.dispatchEvent(
          new CustomEvent('test-native-event', { detail: { event, payload: JSON.parse(JSON.stringify(payload)) } }),
        ),
      [event, payload],
    );
  const names = () => calls.map((c) => c.cmd).filter((c) => c !== 'diag_log');
  const diag = () => calls.filter((c) => c.cmd === 'diag_log').map((c) => c.args.msg);
  return { context, page, calls, names, diag, foreign, errors, emit };
}

/** A screenshot kept for people to look at; `light` takes the dark class off first. */
export async function keepScreenshot(page, name, { light = false } = {}) {
  await mkdir(screenshotDir, { recursive: true });
  if (light) await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
  if (light) await page.evaluate(() => document.documentElement.classList.add('dark'));
}

/** Waits until `fn` holds, polling; fails with `what` after the timeout. */
export async function until(fn, what, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** Answers of a plain, healthy application: signed out, not bound, both permissions. */
export function healthyApp(overrides = {}) {
  return {
    diag_log: () => null,
    device_state: () => ({
      provisioned: false, configured: false, device_id: null, public_id_raw: null, public_id: null,
      display_name: null, organization_id: null, organization_name: null, organization_logo_url: null,
      deployment_config_id: null, deployment_config_name: null, deployment_logo_url: null,
    }),
    get_rotation_policy: () => ({
      rotate_code_on_disconnect: false, rotate_password_on_disconnect: false, lock_host_on_disconnect: false,
    }),
    check_permissions: () => ({ screen_recording: true, accessibility: true }),
    auth_state: () => ({ logged_in: false, email: null, conductor_url: 'https://conductor.test', has_machine_credential: false }),
    start_session: () => null,
    end_session: () => null,
    ...overrides,
  };
}

/** One server and one browser for the tests of a file; `env.server`, `env.browser`. */
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

/** The default window of the application. */
export const WINDOW = { width: 480, height: 520 };

/** A relay's refusal whose reason takes seven lines and more in any of the pages' boxes at the default window. */
export const SEVEN_LINE_REFUSAL = `relay-refused:${[
  'ticket rejected for device 482913057: the policy "Reception desk, ground floor" asks for a device certificate',
  'issued by the organisation, and the certificate chain presented ends at an authority the relay does not know;',
  'the relay closed the connection after the registration. Ask your administrator to issue a new install token',
  'for this machine, or to move it to a policy without a device certificate, then start the session again.',
  'Reference: relay eu-central-2, connection 9f1c2a7e, at 2026-12-17 16:40:53 UTC.',
].join(' ')}`;

/**
 * The session's life while its relay keeps failing and then comes back: each
 * attempt says connecting, each failure its reason (a short one, then one of
 * seven lines), then the relay registers the session under another code than
 * the one asked for, a viewer pairs and leaves.
 */
export const FAILING_THEN_BACK = [
  { status: 'connecting', code: null, message: null, relay: null },
  { status: 'error', code: null, message: 'relay-no-answer:10', relay: null },
  { status: 'connecting', code: null, message: null, relay: null },
  { status: 'error', code: null, message: SEVEN_LINE_REFUSAL, relay: null },
  { status: 'reconnecting', code: null, message: null, relay: null },
  { status: 'waiting', code: '644-179-569', message: null, relay: null, rejected_code: '482-913-057' },
  { status: 'paired', code: '644-179-569', message: null, relay: null },
  { status: 'error', code: null, message: SEVEN_LINE_REFUSAL, relay: null },
  { status: 'connecting', code: null, message: null, relay: null },
];

/** Once the page has drawn what the last event changed. */
export const drawn = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** Where each of `selectors` stands in the window, rounded to a tenth of a pixel; null for one not drawn. */
export function placesOf(page, selectors) {
  return page.evaluate((list) => {
    const round = (v) => Math.round(v * 10) / 10;
    return list.map((s) => {
      const e = document.querySelector(s);
      if (!e) return null;
      const r = e.getBoundingClientRect();
      return { top: round(r.top), left: round(r.left), bottom: round(r.bottom), right: round(r.right) };
    });
  }, selectors);
}

/**
 * Delivers each of `events` and notes where `selectors` stand after each and
 * what the status line says: the places must not change, and each must lie
 * inside the window.
 */
export async function placesThrough(p, events, selectors, statusSelector = '[data-testid=status]') {
  const seen = [];
  for (const ev of events) {
    await p.emit('session-event', ev);
    await drawn(p.page);
    seen.push({ status: await p.page.textContent(statusSelector), places: await placesOf(p.page, selectors) });
  }
  return seen;
}

/** How far the document reaches below the window (0 when it fits). */
export const overflowOf = (page) => page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);

/** The lines of text an element holds, scrolled or not, and whether it scrolls them inside. */
export const linesOf = (locator) =>
  locator.evaluate((e) => ({
    lines: Math.round(e.scrollHeight / parseFloat(getComputedStyle(e).lineHeight)),
    scrolls: e.scrollHeight > e.clientHeight,
    bottom: e.getBoundingClientRect().bottom,
  }));
