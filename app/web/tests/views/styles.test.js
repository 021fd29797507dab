// The style sheet keeps each view's look to that view: the built sheet's selectors start from a
// view's root (or are the shared classes and document rules), and the places where two views share
// a class name look as their own view says, measured in chromium. The studio games tab is kept as a
// screenshot (in VIEW_SCREENSHOTS, which ctest sets to a build folder; else in the temporary folder).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { DIST, open_page, route_studio, snapshot, start_browser, stop_browser } from './harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.resolve(here, '../../src');
const SHOTS = process.env.VIEW_SCREENSHOTS || path.join(os.tmpdir(), 'playvane-view-screenshots');

// Document rules, the shared classes and the dialog shell: the rules every view builds on.
const SHARED_ELEMENTS = new Set(['*', 'html', 'body', 'button', 'input', 'select', 'dialog', 'h1', 'h2', 'p']);
const SHARED_CLASSES = new Set([
  'btn', 'danger', 'aside', 'btn-quiet', 'link', 'form', 'field', 'name', 'hint', 'input', 'select', 'checkbox',
  'actions', 'form-error', 'table', 'end', 'muted', 'secret',
]);

// Each view's root class, in the one component whose markup holds it.
const ROOTS = {
  'app-shell': 'AppShell', 'game-list': 'GameList', 'popup-menu': 'PopupMenu', 'game-view': 'GameView',
  'settings-view': 'SettingsView', 'sign-in-dialog': 'SignInDialog', 'install-dialog': 'InstallDialog',
  'uninstall-dialog': 'UninstallDialog', 'modal-dialog': 'ModalDialog', 'studio-view': 'StudioView',
  'studio-games': 'StudioGamesTab', 'studio-game': 'StudioGamePage', 'publish-dialog': 'PublishDialog',
  'members-tab': 'MembersTab', 'invite-dialog': 'InviteDialog', 'tokens-tab': 'TokensTab',
  'token-dialog': 'TokenDialog', 'activity-tab': 'ActivityTab',
};

// The style rules' selectors of a built sheet, with @media blocks opened and @font-face and
// @keyframes blocks left out.
function selectors_of(css) {
  const found = [];
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const walk = (from, to) => {
    let i = from;
    while (i < to) {
      const open = text.indexOf('{', i);
      if (open < 0 || open >= to) return;
      const prelude = text.slice(i, open).trim();
      let depth = 1;
      let j = open + 1;
      for (; depth > 0; j++) depth += text[j] === '{' ? 1 : text[j] === '}' ? -1 : 0;
      if (prelude.startsWith('@media')) walk(open + 1, j - 1);
      else if (!prelude.startsWith('@')) found.push(...split_list(prelude));
      i = j;
    }
  };
  walk(0, text.length);
  return found;
}

// "a, b:is(c, d)" -> ["a", "b:is(c, d)"]
function split_list(list) {
  const out = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < list.length; i++) {
    if (list[i] === '(') depth++;
    else if (list[i] === ')') depth--;
    else if (list[i] === ',' && depth === 0) {
      out.push(list.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(list.slice(start).trim());
  return out;
}

// The compound selectors of one selector and the combinator before each: [[combinator, compound]].
function compounds(selector) {
  const parts = [];
  let depth = 0;
  let current = '';
  let combinator = '';
  const flush = () => {
    if (current !== '') parts.push([combinator, current]);
    current = '';
  };
  for (const ch of selector) {
    if (ch === '(') depth++;
    if (ch === ')') depth--;
    if (depth === 0 && (ch === ' ' || ch === '>' || ch === '+' || ch === '~')) {
      if (current !== '') {
        flush();
        combinator = ' ';
      }
      if (ch !== ' ') combinator = ch;
      continue;
    }
    current += ch;
  }
  flush();
  return parts;
}

// The classes a compound names itself (not those inside :has() and the like).
const classes_of = (compound) => [...compound.replace(/\([^)]*\)/g, '').matchAll(/\.([\w-]+)/g)].map((m) => m[1]);
const element_of = (compound) => /^[a-z*][\w-]*/i.exec(compound)?.[0] ?? null;

// Per component: the class names its markup uses, and the components it renders.
function components() {
  const out = {};
  for (const file of fs.readdirSync(SRC).filter((f) => f.endsWith('.svelte'))) {
    const text = fs.readFileSync(path.join(SRC, file), 'utf8');
    const markup = text.replace(/<script[\s\S]*?<\/script>/g, '');
    const classes = new Set();
    for (const m of markup.matchAll(/\bclass=(?:"([^"]*)"|\{([^}]*)\})/g)) {
      const value = m[1] ?? [...m[2].matchAll(/'([^']*)'/g)].map((q) => q[1]).join(' ');
      for (const c of value.replace(/\{[^}]*\}/g, ' ').split(/\s+/)) if (c) classes.add(c);
    }
    for (const m of markup.matchAll(/\bclass:([\w-]+)/g)) classes.add(m[1]);
    const renders = [...text.matchAll(/import (\w+) from '\.\/\w+\.svelte'/g)].map((m) => m[1]);
    out[file.replace(/\.svelte$/, '')] = { classes, renders };
  }
  return out;
}

// Every component rendered inside `name`, at any depth.
function inside(all, name, seen = new Set()) {
  for (const child of all[name].renders) {
    if (seen.has(child)) continue;
    seen.add(child);
    inside(all, child, seen);
  }
  return seen;
}

// What is wrong with one selector: empty when it is a shared rule or starts from a view's root and
// reaches only that view's own elements.
function scope_faults(selector, all) {
  const parts = compounds(selector.replace(/::?[\w-]+(\([^)]*\))?/g, (p) => (p.startsWith('::') ? '' : p)));
  const [, first] = parts[0];
  const first_classes = classes_of(first);
  const root = first_classes.find((c) => c in ROOTS);
  if (!root) {
    const element = element_of(first);
    const shared = first_classes.every((c) => SHARED_CLASSES.has(c)) && (first_classes.length > 0 || element == null || SHARED_ELEMENTS.has(element));
    const own = (element == null || SHARED_ELEMENTS.has(element)) && shared;
    // A shared rule stays shared all the way down.
    const rest = parts.slice(1).every(([, c]) => classes_of(c).every((k) => SHARED_CLASSES.has(k)));
    return own && rest ? [] : [`${selector}: starts from no view's root`];
  }
  const view = ROOTS[root];
  const nested = [...inside(all, view)];
  const faults = [];
  let direct = true;
  for (const [combinator, compound] of parts.slice(1)) {
    if (combinator !== '>') direct = false;
    const own = classes_of(compound).filter((c) => !SHARED_CLASSES.has(c));
    for (const c of own) if (!all[view].classes.has(c)) faults.push(`${selector}: .${c} is not in ${view}'s markup`);
    // A view rendered inside this one that uses all of the step's classes could match it, unless a
    // chain of child steps from the root keeps the rule to the view's own markup.
    const also = nested.filter((n) => own.length > 0 && own.every((c) => all[n].classes.has(c)));
    if (also.length > 0 && !direct) faults.push(`${selector}: .${own.join('.')} also reaches ${also.join(', ')}`);
  }
  return faults;
}

describe('the built style sheet', () => {
  test('every view root is one component\'s own', () => {
    const all = components();
    for (const [root, view] of Object.entries(ROOTS)) {
      const holders = Object.keys(all).filter((n) => all[n].classes.has(root));
      assert.deepEqual(holders, [view], `.${root}`);
    }
  });

  test("each view's selectors start from that view's root and reach only its own elements", () => {
    const dist = process.env.PAGE_DIST || DIST;
    const file = fs.readdirSync(path.join(dist, 'assets')).find((f) => f.endsWith('.css'));
    const selectors = selectors_of(fs.readFileSync(path.join(dist, 'assets', file), 'utf8'));
    assert.ok(selectors.length > 100, `only ${selectors.length} selectors read`);
    const all = components();
    const faults = selectors.filter((s) => !s.startsWith(':root') && !/^(from|to|\d+%)$/.test(s)).flatMap((s) => scope_faults(s, all));
    assert.deepEqual(faults, []);
  });
});

const ME = { user: { email: 'ada@example.com', name: 'Ada', platform_admin: false }, studios: [{ slug: 'north', name: 'Northwind' }] };
const ashfall = {
  slug: 'ashfall',
  name: 'Ashfall',
  visibility: 'public',
  channels: [
    { name: 'stable', version: '1.1', protected: true, access: 'public' },
    { name: 'beta', version: '1.2.0-rc.1', protected: false, access: 'open' },
  ],
};
const ember = { slug: 'ember', name: 'Ember Lines', visibility: 'private', channels: [] };
const detail = (games) => ({ slug: 'north', name: 'Northwind', your_role: 'owner', games, members: [] });

let browser;
let site;

async function studio_games(games) {
  const initial = snapshot({ account: { email: ME.user.email, name: 'Ada' } });
  const b = await open_page(browser, site.url, { initial, answers: { studio_request: { ok: ME } } });
  await b.page.locator('.nav-row', { hasText: 'Studio' }).waitFor();
  await b.page.evaluate(route_studio, {
    'GET /api/me': { ok: ME },
    'GET /api/studios/north': { ok: detail(games) },
    'GET /api/games/ashfall/versions': { ok: { versions: [] } },
  });
  await b.page.click('.nav-row:has-text("Studio")');
  await b.page.locator('.studio-games').waitFor();
  return b;
}

describe('looks that stay in their view', () => {
  before(async () => ({ site, browser } = await start_browser()));
  after(() => stop_browser({ site, browser }));

  test('the studio games table: rows are table rows and every cell lines up under its header', async () => {
    const b = await studio_games([ashfall, ember]);
    const table = b.page.locator('.studio-games table');
    await table.locator('tbody tr').nth(1).waitFor();
    const layout = await table.evaluate((t) => {
      const heads = [...t.tHead.rows[0].cells].map((c) => c.getBoundingClientRect().left);
      return [...t.tBodies[0].rows].map((r) => ({
        display: getComputedStyle(r).display,
        color: getComputedStyle(r).color,
        lefts: [...r.cells].map((c, i) => c.getBoundingClientRect().left - heads[i]),
        widths: [...r.cells].map((c, i) => c.getBoundingClientRect().width - t.tHead.rows[0].cells[i].getBoundingClientRect().width),
      }));
    });
    for (const row of layout) {
      assert.equal(row.display, 'table-row');
      // The sheet's ink, not the sidebar rows' muted colour.
      assert.equal(row.color, 'rgb(21, 24, 28)');
      assert.deepEqual(row.lefts, [0, 0, 0, 0]);
      assert.deepEqual(row.widths, [0, 0, 0, 0]);
    }
    fs.mkdirSync(SHOTS, { recursive: true });
    await b.page.locator('main').screenshot({ path: path.join(SHOTS, 'studio_games.png') });
    assert.deepEqual(b.errors, []);
    await b.close();
  });

  test("a game page's lede sits 6 below its head in body text; the tab's empty line is not an empty state", async () => {
    const b = await studio_games([ashfall]);
    await b.page.click('.studio-games .game-row .link');
    const page = b.page.locator('.studio-game');
    await page.locator('h2', { hasText: 'Ashfall' }).waitFor();
    const lede = await page.evaluate((p) => {
      const head = p.querySelector('.head').getBoundingClientRect();
      const l = p.querySelector('.lede');
      return { gap: l.getBoundingClientRect().top - head.bottom, size: getComputedStyle(l).fontSize };
    });
    assert.deepEqual(lede, { gap: 6, size: '14px' });
    // The studio's own lede keeps its look.
    const studio_lede = await b.page.locator('.studio-view > header > .lede').evaluate((l) => [getComputedStyle(l).fontSize, getComputedStyle(l).marginTop]);
    assert.deepEqual(studio_lede, ['17px', '12px']);
    fs.mkdirSync(SHOTS, { recursive: true });
    await b.page.locator('main').screenshot({ path: path.join(SHOTS, 'studio_game.png') });
    await b.close();

    const none = await studio_games([]);
    const empty = none.page.locator('.studio-games .empty');
    await empty.waitFor();
    assert.deepEqual(await empty.evaluate((e) => [getComputedStyle(e).maxWidth, getComputedStyle(e).fontSize]), ['none', '17px']);
    await none.close();
  });

  test("the sidebar's rows and the main area's empty state keep their own look", async () => {
    const b = await open_page(browser, site.url, { initial: snapshot({ games: [] }) });
    const empty = b.page.locator('main > .empty');
    await empty.waitFor();
    assert.notEqual(await empty.evaluate((e) => getComputedStyle(e).maxWidth), 'none');
    await b.emit(snapshot());
    const row = b.page.locator('.game-list .game-row');
    await row.waitFor();
    assert.deepEqual(await row.evaluate((r) => [getComputedStyle(r).display, getComputedStyle(r).paddingLeft]), ['flex', '24px']);
    await b.close();
  });
});
