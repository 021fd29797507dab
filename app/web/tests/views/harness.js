// The built page in Debian's chromium, with a scripted native side: the bridge's message handler
// records every command, answers from a per-command script, and snapshots are pushed as the
// shell pushes them (window.__playvane_event).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(here, '../../dist');

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

// PAGE_DIST: a page built elsewhere (a build folder of its own), else dist/.
export function serve(dir = process.env.PAGE_DIST || DIST) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(dir, rel);
    if (!file.startsWith(dir) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` })),
  );
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// The served page and one chromium, for a before() hook; stop_browser undoes it in after().
export async function start_browser() {
  const site = await serve();
  try {
    return { site, browser: await launch() };
  } catch (e) {
    site.server.close();
    throw e;
  }
}

export async function stop_browser({ site, browser }) {
  await browser?.close();
  site?.server.close();
}

// Runs in the page before its script. `answers[cmd]` is {ok}, {err}, or 'hold' (never answers);
// get_snapshot answers with `initial` unless told otherwise.
function native_side() {
  const state = { sent: [], answers: {}, handlers: {}, initial: null, held: [] };
  window.__native = state;
  window.webkit = {
    messageHandlers: {
      playvane: {
        postMessage(message) {
          const { cmd, args } = message;
          if (cmd === 'event|listen') {
            (state.handlers[args.event] ??= []).push(args.handler);
            return Promise.resolve({ ok: null });
          }
          state.sent.push(JSON.parse(JSON.stringify(message)));
          let answer = state.answers[cmd];
          if (cmd === 'get_snapshot' && answer === undefined) answer = { ok: state.initial };
          if (answer === 'hold') return new Promise((resolve) => state.held.push({ cmd, resolve }));
          return Promise.resolve(answer ?? { ok: null });
        },
      },
    },
  };
  window.__emit = (snapshot) => window.__playvane_event('snapshot', state.handlers.snapshot ?? [], snapshot);
}

// Runs in the page (page.evaluate): studio_request is answered from window.__routes by
// "METHOD path": {ok}, {err} or 'hold' (kept in window.__held_routes until resolved); every
// other command goes to the scripted native side.
export function route_studio(routes) {
  const handler = window.webkit.messageHandlers.playvane;
  const original = handler.postMessage.bind(handler);
  window.__routes = routes;
  window.__held_routes = [];
  handler.postMessage = (message) => {
    if (message.cmd !== 'studio_request') return original(message);
    const r = window.__routes[`${message.args.method} ${message.args.path}`];
    window.__native.sent.push(JSON.parse(JSON.stringify(message)));
    if (r === 'hold') return new Promise((resolve) => window.__held_routes.push(resolve));
    // A fresh copy each time, as every reply of the real bridge is.
    return Promise.resolve(structuredClone(r ?? { err: `no route for ${message.args.method} ${message.args.path}` }));
  };
}

// How long a wait for something the page does at once may take. Only a fault runs into it, so it
// is set for a loaded machine (every core busy, several browsers starting at once), many times
// what a quiet one needs.
export const PAGE_WAIT_MS = 30_000;

// The same for what waits on the real program (native_bridge.js): it starts a process, which
// talks to the fake service before the page sees the answer.
export const NATIVE_WAIT_MS = 60_000;

// A page in a new context whose `errors` collect its script errors and any request off `base`.
export async function new_page(browser, base, viewport) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1100, height: 760 } });
  context.setDefaultTimeout(PAGE_WAIT_MS);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => {
    if (!r.url().startsWith(base)) errors.push(`network request to ${r.url()}`);
  });
  return { context, page, errors };
}

// A toast leaves after a few seconds, which a loaded machine can spend between two steps of a
// test: as an `init` script, this has the page note every text a toast shows, and how many toasts
// stood at once; toasts_of(b) reads the notes ({texts, most}).
export function record_toasts() {
  const seen = { texts: [], most: 0 };
  window.__toasts = seen;
  let shown = null;
  new MutationObserver(() => {
    const toasts = document.querySelectorAll('.toast[role=alert]');
    seen.most = Math.max(seen.most, toasts.length);
    const now = toasts.length > 0 ? toasts[toasts.length - 1].textContent : null;
    if (now !== shown && now !== null) seen.texts.push(now);
    shown = now;
  }).observe(document, { subtree: true, childList: true, characterData: true });
}
export const toasts_of = (b) => b.page.evaluate(() => window.__toasts);

// `init`: a function run in the page before its script too (after the native side).
export async function open_page(browser, base, { initial, answers = {}, viewport, init } = {}) {
  const { context, page, errors } = await new_page(browser, base, viewport);
  await page.addInitScript(native_side);
  if (init) await page.addInitScript(init);
  await page.addInitScript(
    ({ initial, answers }) => {
      window.__native.initial = initial ?? null;
      Object.assign(window.__native.answers, answers);
    },
    { initial, answers },
  );
  await page.goto(base);
  const bridge = {
    page,
    errors,
    emit: (snapshot) => page.evaluate((s) => window.__emit(s), snapshot),
    answer: (cmd, answer) => page.evaluate(([c, a]) => (window.__native.answers[c] = a), [cmd, answer]),
    sent: () => page.evaluate(() => window.__native.sent),
    // The commands sent, without the start-up and the studio lookups.
    actions: async () =>
      (await page.evaluate(() => window.__native.sent)).filter(
        (m) => m.cmd !== 'get_snapshot' && m.cmd !== 'studio_request',
      ),
    release: (value) =>
      page.evaluate((v) => {
        for (const h of window.__native.held.splice(0)) h.resolve(v);
      }, value),
    close: () => context.close(),
  };
  return bridge;
}

export function game(over = {}) {
  return {
    slug: 'alpha',
    name: 'Alpha Quest',
    channel: 'main',
    channels: [{ name: 'main', playable: true, can_join: false, access: 'public' }],
    visibility: 'public',
    locked: false,
    status: 'up_to_date',
    installed_version: '1.0.0',
    latest_version: '1.0.0',
    staged_version: null,
    install_dir: '/home/p/Games/games/alpha',
    library: '/home/p/Games',
    installed_size: 1_536_000,
    latest_size: 1_536_000,
    download_bytes: null,
    can_play: true,
    running: false,
    closing_since: null,
    progress: null,
    error: null,
    folder_missing: false,
    notice: null,
    ...over,
  };
}

export function library(over = {}) {
  return { path: '/home/p/Games', default: true, available: true, answering: true, free_bytes: 50_000_000_000, games: 1, ...over };
}

export function snapshot(over = {}) {
  return {
    games: [game()],
    last_checked_ms: Date.now() - 1000,
    checking: false,
    server_error: null,
    settings: {
      api_url: 'https://play.example.com',
      libraries: ['/home/p/Games'],
      check_interval_secs: 60,
      auto_download: true,
    },
    account: null,
    sign_in: null,
    message: null,
    publish: null,
    version: '0.1.1',
    launcher_update: { phase: 'up_to_date', version: null, notes: null, done_bytes: 0, total_bytes: null, error: null, checked_ms: null },
    libraries: [library()],
    ...over,
  };
}

// Resolves once the page has handled everything already sent to it (its promise reactions and
// timers due now) and drawn the result twice: after it, something that did not change is not
// going to, whatever the machine's speed.
export function settled(page) {
  return page.evaluate(
    () => new Promise((done) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done())), 0)),
  );
}

// Polls `fn` until it gives a true value, which it returns; fails after `ms` with `what`.
export async function until(fn, what, ms = PAGE_WAIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
