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
