// The built page in chromium with the REAL native side: the fake game service (testing/) and the
// program's engine and commands in `page-bridge` (app/native/tests/page_bridge), which serves the
// window's bridge over HTTP. The page's own script is unchanged: its
// window.webkit.messageHandlers.playvane forwards each command to the page-bridge, and the
// engine's events reach window.__playvane_event as the shell delivers them.
//
// The two programs come from the environment (ctest's web_views sets both):
//   FAKE_SERVICE  the fake-service program     PAGE_BRIDGE  the page-bridge program
// Without them, `native_missing()` says why and the tests that need them are skipped.
//
// Every process started here is ended by its stop(), by stop_all(), or, at the latest, when this
// node process exits; page-bridge also ends by itself when its parent goes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { NATIVE_WAIT_MS, new_page } from './harness.js';

const START_MS = 60_000; // a sanitizer build starting on a loaded machine; only a fault runs into it
const STOP_MS = 3_000;
const running = new Set();

process.on('exit', () => {
  for (const p of running) p.child.kill('SIGKILL');
});

// Null when both programs are there, else the reason the real-bridge tests cannot run.
export function native_missing() {
  for (const name of ['FAKE_SERVICE', 'PAGE_BRIDGE']) {
    const file = process.env[name];
    if (!file) return `${name} is not set (ctest's web_views sets it; build the fake-service and page-bridge targets)`;
    if (!fs.existsSync(file)) return `${name} names ${file}, which does not exist (build it first)`;
  }
  return null;
}

function temp_dir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts `file` and resolves once it printed its first line (its address).
function start_process(file, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let settled = false;
    const proc = { child, exited: new Promise((r) => child.once('exit', r)), stderr: () => err };
    running.add(proc);
    child.once('exit', () => running.delete(proc));
    const settle = () => {
      settled = true;
      clearTimeout(timer);
    };
    const fail = (why) => {
      if (settled) return;
      settle();
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(file)}: ${why}\n${err.slice(-4000)}`));
    };
    const timer = setTimeout(() => fail(`no address within ${START_MS} ms`), START_MS);
    child.once('error', (e) => fail(String(e)));
    child.once('exit', (code, signal) => fail(`ended before printing its address (${signal ?? code})`));
    child.stderr.on('data', (d) => {
      err = (err + d).slice(-16_000);
    });
    child.stdout.on('data', (d) => {
      out += d;
      const end = out.indexOf('\n');
      if (end < 0 || settled) return;
      settle();
      proc.address = out.slice(0, end).trim();
      resolve(proc);
    });
  });
}

// SIGTERM, then SIGKILL if it is still there after STOP_MS.
async function stop_process(proc) {
  if (proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  proc.child.kill('SIGTERM');
  const late = setTimeout(() => proc.child.kill('SIGKILL'), STOP_MS);
  await proc.exited;
  clearTimeout(late);
}

// Ends every process this module started that still runs (for an after() hook).
export async function stop_all() {
  await Promise.all([...running].map(stop_process));
}

// The fake game service. `dataDir` holds game folders to publish (none when absent).
// Resolves to { url, tokens: {player, owner, admin, developer, tester}, accounts: {role: {email,
// name, token}}, stop() }; a role is there only when its account was made (owner and developer
// with demoStudio, admin and tester with demoTeam, which implies demoStudio; player always).
export async function start_service({ dataDir, demoStudio = false, demoTeam = false, autoApprove = false } = {}) {
  const scratch = temp_dir('playvane-service-');
  const tokens_file = path.join(scratch, 'tokens.json');
  const args = ['--data', dataDir ?? scratch, '--tokens-out', tokens_file];
  if (autoApprove) args.push('--auto-approve');
  if (demoStudio) args.push('--demo-studio');
  if (demoTeam) args.push('--demo-team');
  const proc = await start_process(process.env.FAKE_SERVICE, args, {});
  const accounts = JSON.parse(fs.readFileSync(tokens_file, 'utf8'));
  const tokens = Object.fromEntries(Object.entries(accounts).map(([role, a]) => [role, a.token]));
  return {
    url: proc.address,
    accounts,
    tokens,
    stop: async () => {
      await stop_process(proc);
      fs.rmSync(scratch, { recursive: true, force: true });
    },
  };
}

// The service address as the engine keeps it (settings' normalisation: no trailing '/').
const service_address = (api) => api.trim().replace(/\/+$/, '');

// One request to the page-bridge, answered with JSON. No kept-alive connection: page-bridge's
// server would hold an idle one open for a while when it is told to stop.
function request_json(method, url, body, signal) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : JSON.stringify(body);
    const req = http.request(url, { method, agent: false, signal, headers: data ? { 'content-type': 'application/json' } : {} }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        try {
          const value = JSON.parse(text);
          if (res.statusCode !== 200) reject(new Error(value.error ?? `HTTP ${res.statusCode}`));
          else resolve(value);
        } catch (e) {
          reject(new Error(`${method} ${url}: HTTP ${res.statusCode}, not JSON`));
        }
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(data ?? undefined);
  });
}
const post_json = (url, body, signal) => request_json('POST', url, body, signal);
const get_json = (url, signal) => request_json('GET', url, undefined, signal);

// The program's engine and commands against the service at `api`. With `token`, the launcher
// starts signed in as that token's account (session.json written before start, as a sign-in
// writes it). `home` is the folder for its HOME and data folder (home/data); a fresh temporary
// one, removed by stop(), when absent. `pickFolder`: what pick_folder answers until
// pick_folder() changes it (none: the chooser is cancelled).
// Resolves to {
//   url, home, data,
//   invoke(cmd, args)  -> the envelope {ok} or {err}, as the window's bridge answers the page
//   pick_folder(path)  -> what pick_folder answers from now on (null: cancelled)
//   opened()           -> the addresses open_url was asked to open, in order
//   last_event()       -> the number of the newest event
//   events(after, wait_ms, signal) -> {events: [{seq, name, payload}], last}
//   stderr()           -> the last 16 kB of its standard error (for a failure's message)
//   stop()
// }
export async function start_native({ api, token, home, pickFolder } = {}) {
  const own_home = home == null;
  const folder = home ?? temp_dir('playvane-native-');
  const data = path.join(folder, 'data');
  fs.mkdirSync(data, { recursive: true });
  if (token) {
    const res = await fetch(`${service_address(api)}/api/me`, { headers: { authorization: `Bearer ${token}` } });
    if (!res.ok) throw new Error(`the service does not know the token (GET /api/me: ${res.status})`);
    const { user } = await res.json();
    const session = { api: service_address(api), token, email: user.email, name: user.name ?? '' };
    fs.writeFileSync(path.join(data, 'session.json'), JSON.stringify(session), { mode: 0o600 });
  }
  const args = ['--data', data];
  if (pickFolder) args.push('--pick-folder', pickFolder);
  const proc = await start_process(process.env.PAGE_BRIDGE, args, {
    PLAYVANE_API: api,
    HOME: folder,
    XDG_DATA_HOME: path.join(folder, '.local/share'),
    PLAYVANE_LAUNCHER_UPDATE_URL: '',
  });
  const url = proc.address;
  return {
    url,
    home: folder,
    data,
    invoke: (cmd, args = {}) => post_json(`${url}invoke`, { cmd, args }),
    pick_folder: (where) => post_json(`${url}pick-folder`, { path: where ?? null }),
    opened: async () => (await get_json(`${url}opened`)).opened,
    last_event: async () => (await get_json(`${url}events`)).last,
    events: (after, wait_ms = 3000, signal) => get_json(`${url}events?after=${after}&wait=${wait_ms}`, signal),
    stop: async () => {
      await stop_process(proc);
      if (own_home) fs.rmSync(folder, { recursive: true, force: true });
    },
    stderr: proc.stderr,
  };
}

// Runs in the page before its script: the bridge's message handler, which keeps the page's event
// registrations (as the shell's event hub does) and hands every other call to the page-bridge.
function native_page_side() {
  const state = { sent: [], handlers: {} };
  window.__native = state;
  const answer = (value) => Promise.resolve({ ok: value });
  window.webkit = {
    messageHandlers: {
      playvane: {
        postMessage(message) {
          const cmd = message?.cmd;
          if (typeof cmd !== 'string' || cmd === '') return Promise.reject(new Error('a command call needs a command name'));
          const args = message.args ?? {};
          if (cmd === 'event|listen') {
            (state.handlers[args.event] ??= new Set()).add(args.handler);
            return answer(args.handler);
          }
          if (cmd === 'event|unlisten') {
            state.handlers[args.event]?.delete(args.eventId);
            return answer(null);
          }
          const call = JSON.parse(JSON.stringify({ cmd, args }));
          state.sent.push(call);
          return window.__native_invoke(call);
        },
      },
    },
  };
  // The shell calls the page's deliverer with the handlers of the event in ascending order.
  window.__native_deliver = (event, payload) => {
    const ids = [...(state.handlers[event] ?? [])].sort((a, b) => a - b);
    const deliver = window.__playvane_event;
    if (ids.length > 0 && typeof deliver === 'function') deliver(event, ids, payload);
  };
}

// The built page at `base` in a new browser context, wired to `native` (start_native's result);
// `init` as for harness.js's open_page.
// Resolves to {
//   page, errors (page errors, requests off `base`, a lost page-bridge),
//   sent()      -> every command the page sent, {cmd, args}, in order (not the event registrations)
//   actions()   -> the same without get_snapshot and studio_request
//   snapshot()  -> the last snapshot event delivered to the page (null before one)
//   wait_snapshot(pred, ms) -> the first snapshot for which pred holds: the engine's current one
//                  (get_snapshot, not counted in sent()), then each one delivered to the page
//   close()
// }
export async function open_native_page(browser, base, native, { viewport, init } = {}) {
  const { context, page, errors } = await new_page(browser, base, viewport);
  await page.exposeFunction('__native_invoke', (call) => native.invoke(call.cmd, call.args));
  await page.addInitScript(native_page_side);
  if (init) await page.addInitScript(init);

  const stopping = new AbortController();
  let last_snapshot = null;
  const waiters = new Set();
  let after = await native.last_event();
  await page.goto(base);

  const pump = (async () => {
    while (!stopping.signal.aborted) {
      let batch;
      try {
        batch = await native.events(after, 3000, stopping.signal);
      } catch (e) {
        if (!stopping.signal.aborted) errors.push(`page-bridge events: ${e}`);
        return;
      }
      for (const e of batch.events) {
        after = e.seq;
        if (e.name === 'snapshot') last_snapshot = e.payload;
        try {
          await page.evaluate(([name, payload]) => window.__native_deliver(name, payload), [e.name, e.payload]);
        } catch (err) {
          if (!stopping.signal.aborted && !page.isClosed()) errors.push(`event delivery: ${err}`);
        }
        if (e.name === 'snapshot') for (const w of waiters) w(e.payload);
      }
    }
  })();

  const sent = () => page.evaluate(() => window.__native.sent);
  return {
    page,
    errors,
    native,
    sent,
    actions: async () => (await sent()).filter((m) => m.cmd !== 'get_snapshot' && m.cmd !== 'studio_request'),
    snapshot: () => last_snapshot,
    wait_snapshot: (pred, ms = NATIVE_WAIT_MS) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no matching snapshot within ${ms} ms; the last: ${JSON.stringify(last_snapshot)?.slice(0, 2000)}`));
        }, ms);
        function check(s) {
          if (!pred(s)) return;
          clearTimeout(timer);
          waiters.delete(check);
          resolve(s);
        }
        // Listening first, then the engine's current snapshot: no change falls between the two.
        waiters.add(check);
        native.invoke('get_snapshot').then((answer) => waiters.has(check) && 'ok' in answer && check(answer.ok), () => {});
      }),
    close: async () => {
      stopping.abort();
      await pump;
      await context.close();
    },
  };
}

// A whole chain for one node:test test `t`: the service (start_service's `service` options), the
// engine and commands signed in as `role`'s account (or `token`; signed out with neither) and the
// page (`viewport`, `init`: open_native_page's). Everything is ended, page first, when the test
// ends, failed or not.
// Resolves to { service, native, b } (b: open_native_page's result).
export async function open_chain(t, browser, base, { service: service_options = {}, role, token, pickFolder, viewport, init } = {}) {
  const stops = [];
  t.after(async () => {
    for (const stop of stops.reverse()) await stop();
  });
  const service = await start_service(service_options);
  stops.push(service.stop);
  const account_token = token ?? (role ? service.tokens[role] : undefined);
  if (role && !account_token) throw new Error(`the service has no ${role} account (demoStudio / demoTeam)`);
  const native = await start_native({ api: service.url, token: account_token, pickFolder });
  stops.push(native.stop);
  const b = await open_native_page(browser, base, native, { viewport, init });
  stops.push(b.close);
  return { service, native, b };
}
