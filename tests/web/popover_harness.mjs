// Drives the popover page in headless Chromium against a fake window shell: the fake records
// every invoked command and lets the test emit events, and a small local server plays both the
// page origin (with the program's content security policy) and the backend.
import { before, after, afterEach } from 'node:test';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { webDir } from './load.mjs';

const repo = path.resolve(webDir, '..');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
export const haveChromium = fs.existsSync(CHROMIUM);

// Served paths beyond web/, as the program embeds them.
const EXTRA = { '/vendor/mermaid.min.js': path.join(repo, 'node_modules/mermaid/dist/mermaid.min.js') };

export async function startServer() {
  // routes: "METHOD /path" -> { status, body } or a function of the request giving one.
  const state = { actions: { actions: [] }, actionsStatus: 200, quote: null, requests: [], routes: {} };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    let body = '';
    for await (const chunk of req) body += chunk;
    const request = { method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, body };
    state.requests.push(request);
    const route = state.routes[`${req.method} ${url.pathname}`];
    if (route) {
      const answer = typeof route === 'function' ? await route(request) : route;
      res.writeHead(answer.status || 200, { 'content-type': 'application/json' });
      res.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? {}));
      return;
    }
    if (url.pathname === '/v1/actions') {
      res.writeHead(state.actionsStatus, { 'content-type': 'application/json' });
      res.end(typeof state.actions === 'string' ? state.actions : JSON.stringify(state.actions));
      return;
    }
    if (url.pathname === '/v1/credits/quote') {
      res.writeHead(state.quote ? 200 : 500, { 'content-type': 'application/json' });
      res.end(JSON.stringify(state.quote || {}));
      return;
    }
    if (url.pathname.startsWith('/v1/')) {
      res.writeHead(404).end();
      return;
    }
    const file = EXTRA[url.pathname] || path.join(webDir, path.normalize(url.pathname));
    if ((!EXTRA[url.pathname] && !file.startsWith(webDir + path.sep)) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
      'content-security-policy': "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'",
    });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  state.origin = `http://127.0.0.1:${server.address().port}`;
  state.close = () => new Promise((r) => server.close(r));
  return state;
}

function fakeShell() {
  window.__calls = [];
  window.__listeners = {};
  window.__answers = {};
  window.__errors = [];
  window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
  window.tolvaneShell = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      const a = window.__answers[cmd];
      if (a && 'reject' in a) return Promise.reject(a.reject);
      // A command still under way (a sign-in waiting in the browser): it never answers.
      if (a && a.pending) return new Promise(() => {});
      return Promise.resolve(a ? a.value : null);
    },
    listen(event, cb) {
      (window.__listeners[event] = window.__listeners[event] || []).push(cb);
      return Promise.resolve(() => {});
    },
  };
  window.__emit = (event, payload) => (window.__listeners[event] || []).forEach((cb) => cb(payload));
  // The window and its monitors, physical pixels; tests set window.__monitors before an open.
  window.__monitors = [];
  window.__win = { sizes: [], positions: [], inner: { width: 800, height: 600 }, outer: { x: 0, y: 0 }, resized: [], resizeStarted: [], grounds: [], opaque: false };
  const asMonitor = (m) => (m ? {
    position: { x: m.x, y: m.y }, size: { width: m.width, height: m.height }, scaleFactor: m.scale,
    workArea: { position: { x: m.wa.x, y: m.wa.y }, size: { width: m.wa.width, height: m.wa.height } },
  } : null);
  window.tolvaneShell.monitorFromPoint = (x, y) => Promise.resolve(asMonitor(window.__monitors.find(
    (m) => x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height)));
  window.tolvaneShell.window = {
    innerSize: () => Promise.resolve(window.__win.inner),
    outerPosition: () => Promise.resolve(window.__win.outer),
    scaleFactor: () => Promise.resolve(1),
    setSize: (s) => { window.__win.sizes.push(s); return Promise.resolve(); },
    setPosition: (p) => { window.__win.positions.push(p); return Promise.resolve(); },
    onResized: (cb) => { window.__win.resized.push(cb); return Promise.resolve(() => {}); },
    onResizeStarted: (cb) => { window.__win.resizeStarted.push(cb); return Promise.resolve(() => {}); },
    currentMonitor: () => Promise.resolve(asMonitor(window.__monitors.find((m) => m.current) || null)),
    startDragging: () => Promise.resolve(),
    setBackground: (color) => { window.__win.grounds.push(color); return Promise.resolve(window.__win.opaque); },
    close: () => { window.__win.closed = true; return Promise.resolve(); },
  };
}

// Browsers started for this file's tests. One left open keeps node running after the last test,
// so whatever a test leaves open (a failing test never reaches its own close) is closed for it.
const testBrowsers = new Set(); // a test's own, closed when that test ends
const allBrowsers = new Set();
let suiteEnded = false;

async function closeBrowser(context) {
  try {
    await context.close();
  } catch {
    // Already gone with its process: nothing is left to close.
  }
}

async function closeAll(set) {
  await Promise.all([...set].map(closeBrowser));
}

export async function launch() {
  // An empty profile path: Playwright makes a fresh profile in the temporary folder and removes it
  // when the browser closes, and at node's exit should a browser still be open.
  const context = await chromium.launchPersistentContext('', {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
    viewport: { width: 600, height: 700 },
  });
  // A test that timed out goes on in the background and may finish a launch after the file's
  // tests have ended, when nothing else would close it.
  if (suiteEnded) {
    await closeBrowser(context);
    throw new Error('the browser was launched after the tests of this file had ended');
  }
  allBrowsers.add(context);
  context.on('close', () => {
    allBrowsers.delete(context);
    testBrowsers.delete(context);
  });
  return context;
}

export async function openPage(browser, server) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => { page.__pageErrors = (page.__pageErrors || []).concat(String(e)); });
  await page.addInitScript(fakeShell);
  await page.goto(`${server.origin}/index.html`);
  await page.waitForFunction(() => (window.__listeners['tolvane-open'] || []).length > 0);
  return page;
}

// A page in a browser context of its own, with a fake clock that the test drives (page.clock):
// a wait measured in real time fails on a loaded machine. Time flows until the test pauses it;
// close the page with page.context().close().
export async function openClockedPage(server) {
  const context = await launch();
  testBrowsers.add(context);
  await context.clock.install();
  return openPage(context, server);
}

export function payload(server, over = {}) {
  return {
    selectedText: 'Hello wrold', clipboardText: '', clipboardImage: false, clipboardImagePixels: 0, hasSelection: true,
    deviceId: 'dev-1', backendUrl: server.origin + '/', apiKey: 'k'.repeat(48), apiToken: '', replaceable: true,
    updateVersion: null, theme: 'dark', appLang: 'en', actionConfig: {}, preferLocal: false,
    monX: 0, monY: 0, monW: 1920, monH: 1080, curX: 10, curY: 10, selX: null, selY: null, selW: null, selH: null,
    ...over,
  };
}

export const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => !c || x.cmd === c), cmd);
export const emit = (page, event, p) => page.evaluate(([e, x]) => window.__emit(e, x), [event, p]);
export const logs = async (page) => (await calls(page, 'log')).map((c) => c.args.message);

// One browser and one server for a test file, started before its first test and closed after
// the last; tests read env.server and env.browser. A test's own browsers are closed when it ends,
// however it ends.
export function browserSuite() {
  const env = {};
  before(async () => {
    if (!haveChromium) return;
    env.server = await startServer();
    env.browser = await launch();
  });
  afterEach(() => closeAll(testBrowsers));
  after(async () => {
    suiteEnded = true;
    await closeAll(allBrowsers);
    await env.server?.close();
  });
  return env;
}

// The options of every page test: skipped without Chromium, and failed rather than left waiting
// when it never ends (a promise that never settles, with a browser keeping node alive), well
// within the time the test command gives a whole file. TOLVANE_PAGE_TEST_TIMEOUT_MS changes it.
export const pageTestOptions = {
  skip: !haveChromium && 'chromium is not installed',
  timeout: Number(process.env.TOLVANE_PAGE_TEST_TIMEOUT_MS) || 90_000,
};
