// The studio frame, members, tokens and activity in chromium. With the scripted native side the
// studio calls are answered from a table of routes ("METHOD path"); the roles, the real flows and
// the service's refusals run against the fake service through the program's real commands
// (native_bridge.js).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NATIVE_WAIT_MS, open_page, snapshot, start_browser, stop_browser, until } from './harness.js';
import { native_missing, open_native_page, start_native, start_service, stop_all } from './native_bridge.js';

let browser;
let site;
before(async () => ({ site, browser } = await start_browser()));
after(async () => {
  await stop_all();
  await stop_browser({ site, browser });
});

const ACCOUNT = { email: 'ada@example.com', name: 'Ada' };

// Answers studio_request by its method and path; a route is {ok}, {err} or 'hold'.
function route_studio(routes) {
  window.__routes = routes;
  const n = window.__native;
  Object.defineProperty(n.answers, 'studio_request', {
    configurable: true,
    get() {
      const { method, path } = n.sent.at(-1).args;
      return structuredClone(window.__routes[`${method} ${path}`] ?? { err: `no route for ${method} ${path}` });
    },
  });
}

// A signed-in page whose studio calls follow `routes`, opened on the studio view.
async function studio_page(routes) {
  const b = await open_page(browser, site.url, { initial: snapshot() });
  await b.page.locator('.brand').waitFor();
  await b.page.evaluate(route_studio, routes);
  await b.emit(snapshot({ account: ACCOUNT }));
  await b.page.click('.nav-row:has-text("Studio")');
  await b.page.locator('.studio-view').waitFor();
  b.route = (more) => b.page.evaluate((r) => Object.assign(window.__routes, r), more);
  b.studio_calls = async () =>
    (await b.sent())
      .filter((m) => m.cmd === 'studio_request' && m.args.path !== '/api/me')
      .map((m) => [m.args.method, m.args.path, m.args.body]);
  return b;
}

const me = (studios, platform_admin = false) => ({ ok: { user: { email: ACCOUNT.email, platform_admin }, studios } });
const member = (email, role, name = email.split('@')[0]) => ({ email, name, role, joined_at: '2025-03-01T10:00:00Z' });
const detail = (over = {}) => ({
  ok: { slug: 'north', name: 'Northwind', your_role: 'owner', games: [], members: [member(ACCOUNT.email, 'owner', 'Ada')], ...over },
});

const texts = (b, selector) => b.page.locator(selector).allInnerTexts();

describe('studio frame', () => {
  test('a platform admin without a studio creates one: the short name follows the name, a refusal stays in the form', async () => {
    const b = await studio_page({ 'GET /api/me': me([], true), 'POST /api/studios': { err: 'That short name is taken.' } });
    assert.equal(await b.page.locator('.studio-view h1').innerText(), 'Studio');
    assert.equal(
      await b.page.locator('.studio-view .lede').innerText(),
      "You're not in a studio yet. Ask a studio owner or admin for an invite link.",
    );
    await b.page.click('button:has-text("Create a studio")');
    const dialog = b.page.locator('dialog.modal-dialog');
    assert.equal(await dialog.locator('h2').innerText(), 'New studio');
    const create = dialog.locator('button[type=submit]');
    assert.equal(await create.isDisabled(), true);
    // A short name typed by hand gives way to the next edit of the name.
    await dialog.getByLabel('Short name').fill('typed');
    await dialog.getByLabel('Name', { exact: true }).fill('Café Noir');
    assert.equal(await dialog.getByLabel('Short name').inputValue(), 'cafe-noir');
    await dialog.getByLabel('Name', { exact: true }).fill('!!!');
    assert.equal(await create.isDisabled(), true);
    await dialog.getByLabel('Name', { exact: true }).fill('Café Noir');
    await create.click();
    assert.equal(await dialog.locator('.form-error[role=alert]').innerText(), 'That short name is taken.');
    // Escape closes the dialog and keeps its fields.
    await b.page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 0);
    await b.page.click('button:has-text("Create a studio")');
    assert.equal(await dialog.getByLabel('Short name').inputValue(), 'cafe-noir');
    await dialog.getByLabel("Owner's email").fill('  bo@example.com ');
    await b.route({
      'POST /api/studios': { ok: { slug: 'cafe-noir', name: 'Café Noir' } },
      'GET /api/me': me([{ slug: 'cafe-noir', name: 'Café Noir' }], true),
      'GET /api/studios/cafe-noir': detail({ slug: 'cafe-noir', name: 'Café Noir' }),
    });
    const lookups = async () => (await b.sent()).filter((m) => m.args?.path === '/api/me').length;
    const before_create = await lookups();
    await create.click();
    await b.page.locator('.studio-view h1', { hasText: 'Café Noir' }).waitFor();
    await until(async () => (await lookups()) > before_create, 'the studio access lookup after the creation');
    assert.equal(await dialog.count(), 0);
    assert.equal(await b.page.locator('.studio-view .btn-quiet').innerText(), 'New studio');
    assert.deepEqual(await b.studio_calls(), [
      ['POST', '/api/studios', { slug: 'cafe-noir', name: 'Café Noir' }],
      ['POST', '/api/studios', { slug: 'cafe-noir', name: 'Café Noir', owner: 'bo@example.com' }],
      ['GET', '/api/studios/cafe-noir', null],
    ]);
    assert.deepEqual(b.errors, []);
    await b.close();
  });

  test('two studios: the select, "visitor" before the detail, tabs by role, and the fall-back to Games', async () => {
    const studios = [{ slug: 'north', name: 'Northwind' }, { slug: 'south', name: 'Southwind' }];
    const b = await studio_page({ 'GET /api/me': me(studios), 'GET /api/studios/north': 'hold' });
    assert.equal(await b.page.locator('.studio-view .lede').innerText(), "You're a visitor here.");
    assert.deepEqual(await texts(b, 'nav[aria-label="Studio sections"] button'), ['Games', 'Members']);
    assert.equal(await b.page.locator('.studio-view h1').innerText(), '');
    assert.equal(await b.page.locator('button:has-text("New studio")').count(), 0);
    await b.page.evaluate(() => {
      for (const h of window.__native.held.splice(0)) h.resolve({ ok: { slug: 'north', name: 'Northwind', your_role: 'admin', games: [], members: [] } });
    });
    await b.page.locator('.studio-view h1', { hasText: 'Northwind' }).waitFor();
    assert.equal(await b.page.locator('.studio-view .lede').innerText(), "You're an admin here.");
    assert.deepEqual(await texts(b, '.studio-tab'), ['Games', 'Members', 'API tokens', 'Activity']);
    await b.route({ 'GET /api/studios/north/audit?limit=100': { ok: { entries: [] } } });
    await b.page.click('.studio-tab:has-text("Activity")');
    assert.equal(await b.page.locator('.studio-tab[aria-current=page]').innerText(), 'Activity');
    await b.page.locator('.activity-tab').waitFor();
    // The other studio, where the user is a tester: its detail replaces the tab content.
    await b.route({ 'GET /api/studios/south': detail({ slug: 'south', name: 'Southwind', your_role: 'tester' }) });
    await b.page.selectOption('select[aria-label="Studio"]', 'south');
    await b.page.locator('.studio-view h1', { hasText: 'Southwind' }).waitFor();
    assert.equal(await b.page.locator('.studio-view .lede').innerText(), "You're a tester here.");
    assert.deepEqual(await texts(b, '.studio-tab'), ['Games', 'Members']);
    assert.equal(await b.page.locator('.studio-tab[aria-current=page]').innerText(), 'Games');
    assert.equal(await b.page.locator('.activity-tab').count(), 0);
    await b.close();
  });
});

describe('members, tokens and activity', () => {
  test('invite form limits, an emptied uses field, "Unknown" creator, the admin link text', async () => {
    const invites = [{ id: 'i1', role: 'tester', uses: 0, max_uses: 5, expires_at: null, created_by: null }];
    const b = await studio_page({
      'GET /api/me': me([{ slug: 'north', name: 'Northwind' }]),
      'GET /api/studios/north': detail(),
      'GET /api/studios/north/invites': { ok: { invites } },
      'POST /api/studios/north/invites': { ok: { id: 'i2', url: 'https://play.example.com/invite/abc' } },
    });
    await b.page.click('.studio-tab:has-text("Members")');
    await b.page.locator('.members-tab .invites').waitFor();
    assert.deepEqual(await texts(b, '.members-tab .invites tbody td'), ['tester', '0 of 5', 'Never', 'Unknown', 'Revoke']);
    await b.page.click('button:has-text("Invite people")');
    const dialog = b.page.locator('dialog.modal-dialog');
    assert.equal(await dialog.locator('h2').innerText(), 'Invite people to Northwind');
    assert.deepEqual(await dialog.locator('select option').allInnerTexts(), ['admin', 'developer', 'tester']);
    assert.equal(await dialog.locator('select').inputValue(), 'developer');
    assert.equal(await dialog.locator('.hint').first().innerText(), 'Publishes builds to unprotected branches.');
    const uses = dialog.getByLabel('Can be used by');
    const days = dialog.getByLabel('Expires after');
    assert.deepEqual([await uses.inputValue(), await days.inputValue()], ['1', '7']);
    const posts = async () => (await b.studio_calls()).filter(([m]) => m === 'POST');
    for (const [u, d] of [['1001', '7'], ['1', '0'], ['1.5', '7']]) {
      await uses.fill(u);
      await days.fill(d);
      await dialog.locator('button[type=submit]').click();
    }
    assert.equal(await dialog.locator('input.secret').count(), 0);
    assert.deepEqual(await posts(), []);
    await dialog.locator('select').selectOption('admin');
    assert.equal(await dialog.locator('.hint').first().innerText(), 'Everything except renaming or deleting the studio.');
    await uses.fill('');
    await days.fill('30');
    await dialog.locator('button[type=submit]').click();
    await dialog.locator('input.secret').waitFor();
    assert.deepEqual(await posts(), [['POST', '/api/studios/north/invites', { role: 'admin', max_uses: 0, expires_days: 30 }]]);
    assert.equal(
      await dialog.locator('p').innerText(),
      "Send this link to the people you're inviting. They sign in, then join as an admin.",
    );
    assert.equal(await dialog.locator('input.secret').inputValue(), 'https://play.example.com/invite/abc');
    await b.close();
  });

  test('token rows and the token form: "All", a lost game, the ticks, an empty expiry', async () => {
    const tokens = [
      { id: 't1', name: 'ci', permissions: ['game.publish', 'studio.manage'], games: null, last_used_at: null, expires_at: null },
      { id: 't2', name: 'nightly', permissions: ['channel.protected'], games: ['gone', 'my-game'], last_used_at: null, expires_at: null },
      { id: 't3', name: 'none', permissions: [], games: [], last_used_at: null, expires_at: null },
    ];
    const games = [
      { slug: 'my-game', name: 'My Game', visibility: 'private', channels: [] },
      { slug: 'other', name: 'Other', visibility: 'public', channels: [] },
    ];
    const b = await studio_page({
      'GET /api/me': me([{ slug: 'north', name: 'Northwind' }]),
      'GET /api/studios/north': detail({ games }),
      'GET /api/studios/north/tokens': { ok: { tokens } },
      'POST /api/studios/north/tokens': { err: 'Name already used.' },
    });
    await b.page.click('.studio-tab:has-text("API tokens")');
    await b.page.locator('.tokens-tab tbody tr').first().waitFor();
    const rows = await b.page.locator('.tokens-tab tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
    assert.deepEqual(rows, [
      ['ci', 'Publish builds, studio.manage', 'All', 'Never', 'Never', 'Revoke'],
      ['nightly', 'Publish to and move protected branches', 'gone, My Game', 'Never', 'Never', 'Revoke'],
      ['none', '', '', 'Never', 'Never', 'Revoke'],
    ]);
    await b.page.click('button:has-text("Create token")');
    const dialog = b.page.locator('dialog.modal-dialog.wide');
    assert.equal(await dialog.locator('h2').innerText(), 'Create an API token');
    const ticked = () => dialog.locator('.checkbox').evaluateAll((ls) => ls.map((l) => [l.innerText, l.querySelector('input').checked]));
    assert.deepEqual(await ticked(), [
      ['Publish builds', true],
      ['Publish to and move protected branches', false],
      ['Create games', false],
      ['My Game', false],
      ['Other', false],
    ]);
    assert.equal(await dialog.getByLabel('Expire after (days)').inputValue(), '90');
    const create = dialog.locator('button[type=submit]');
    await dialog.getByLabel('Name').fill('  deploy ');
    assert.equal(await create.isDisabled(), false);
    await dialog.getByLabel('Publish builds').uncheck();
    assert.equal(await create.isDisabled(), true);
    await dialog.getByLabel('Create games').check();
    await dialog.getByLabel('Publish builds').check();
    await dialog.getByLabel('Other').check();
    assert.equal(await dialog.locator('.hint').nth(1).innerText(), 'Only the games selected.');
    await dialog.getByLabel('Expire after (days)').fill('');
    await create.click();
    assert.equal(await dialog.locator('.form-error[role=alert]').innerText(), 'Name already used.');
    assert.equal(await dialog.getByLabel('Name').inputValue(), '  deploy ');
    const posts = (await b.studio_calls()).filter(([m]) => m === 'POST');
    assert.deepEqual(posts, [
      ['POST', '/api/studios/north/tokens', { name: 'deploy', permissions: ['game.manage', 'game.publish'], games: ['other'], expires_days: null }],
    ]);
    await b.close();
  });

  test('activity: who did it, unknown actions, markup shown as text, a failed load as a toast', async () => {
    const entries = [
      { created_at: '2025-03-01T10:00:00Z', user: 'ada@example.com', token: null, action: 'member.role', target: 'bo@example.com' },
      { created_at: '2025-03-01T09:00:00Z', user: null, token: 'ci', action: 'version.publish', target: 'my-game 1.2' },
      { created_at: '2025-03-01T08:00:00Z', user: null, token: null, action: 'game.deleted', target: '<b>old</b>' },
    ];
    const b = await studio_page({
      'GET /api/me': me([{ slug: 'north', name: 'Northwind' }]),
      'GET /api/studios/north': detail(),
      'GET /api/studios/north/audit?limit=100': { ok: { entries } },
    });
    await b.page.click('.studio-tab:has-text("Activity")');
    await b.page.locator('.activity-tab tbody tr').first().waitFor();
    const rows = await b.page.locator('.activity-tab tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(1).map((c) => c.innerText)));
    assert.deepEqual(rows, [
      ['ada@example.com', 'changed the role of bo@example.com'],
      ['Token ci', 'published my-game 1.2'],
      ['Someone', 'game.deleted <b>old</b>'],
    ]);
    assert.equal(await b.page.locator('.activity-tab td b').count(), 0);
    assert.equal(await b.page.locator('.activity-tab .when').first().evaluate((td) => getComputedStyle(td).whiteSpace), 'nowrap');
    // Another tab and back: loaded again; a refusal is a toast and the list stays empty.
    await b.route({ 'GET /api/studios/north/audit?limit=100': { err: 'Only owners and admins can manage members and invite links.' } });
    await b.page.click('.studio-tab:has-text("Games")');
    await b.page.click('.studio-tab:has-text("Activity")');
    await b.page.locator('.toast', { hasText: 'Only owners and admins can manage members and invite links.' }).waitFor();
    assert.equal(await b.page.locator('.activity-tab p').innerText(), 'Nothing has happened in this studio yet.');
    await until(async () => (await b.studio_calls()).filter(([, p]) => p.includes('/audit')).length === 2, 'two audit loads');
    await b.close();
  });
});

// ---- against the fake service, through the real commands ----

// Each member row: [email line, the role select's options and value or the role text, last cell].
const member_rows = (b) =>
  b.page.locator('.members-tab table.members tbody tr').evaluateAll((trs) =>
    Object.fromEntries(
      trs.map((tr) => {
        const select = tr.cells[1].querySelector('select');
        const role = select ? `${[...select.options].map((o) => o.value).join(' ')} @${select.value}` : tr.cells[1].innerText;
        return [tr.querySelector('.small').innerText, [role, tr.cells[3].innerText]];
      }),
    ),
  );

// The page of `token`'s account, opened on the studio view of the demo studio.
async function real_studio(t, service, token) {
  const native = await start_native({ api: service.url, token });
  t.after(native.stop);
  const b = await open_native_page(browser, site.url, native);
  t.after(b.close);
  await b.page.locator('.nav-row', { hasText: 'Studio' }).click({ timeout: NATIVE_WAIT_MS });
  await b.page.locator('.studio-view h1', { hasText: 'Demo Studio' }).waitFor({ timeout: NATIVE_WAIT_MS });
  return { native, b };
}

const ALL = 'owner admin developer tester';
const MANAGED = 'admin developer tester';
const ROLES = {
  owner: {
    line: "You're an owner here.",
    tabs: ['Games', 'Members', 'API tokens', 'Activity'],
    new_studio: 1,
    managing: true,
    rows: {
      'player@example.com (you)': [`${ALL} @owner`, 'Leave'],
      'dev@example.com': [`${ALL} @developer`, 'Remove'],
      'admin@example.com': [`${ALL} @admin`, 'Remove'],
      'tester@example.com': [`${ALL} @tester`, 'Remove'],
    },
  },
  admin: {
    line: "You're an admin here.",
    tabs: ['Games', 'Members', 'API tokens', 'Activity'],
    new_studio: 0,
    managing: true,
    rows: {
      'player@example.com': ['owner', ''],
      'dev@example.com': [`${MANAGED} @developer`, 'Remove'],
      'admin@example.com (you)': [`${MANAGED} @admin`, 'Leave'],
      'tester@example.com': [`${MANAGED} @tester`, 'Remove'],
    },
  },
  developer: {
    line: "You're a developer here.",
    tabs: ['Games', 'Members'],
    new_studio: 0,
    managing: false,
    rows: {
      'player@example.com': ['owner', ''],
      'dev@example.com (you)': ['developer', 'Leave'],
      'admin@example.com': ['admin', ''],
      'tester@example.com': ['tester', ''],
    },
  },
  tester: {
    line: "You're a tester here.",
    tabs: ['Games', 'Members'],
    new_studio: 0,
    managing: false,
    rows: {
      'player@example.com': ['owner', ''],
      'dev@example.com': ['developer', ''],
      'admin@example.com': ['admin', ''],
      'tester@example.com (you)': ['tester', 'Leave'],
    },
  },
};

describe('studio people over the real commands and service', { skip: native_missing() ?? false }, () => {
  test('what each role sees: tabs, "New studio", the role line, role selects, Remove, Leave, invitations', async (t) => {
    const service = await start_service({ demoTeam: true });
    t.after(service.stop);
    // The four pages side by side: each has its own program signed in as that role's account.
    const seen_by = async (role) => {
      const { native, b } = await real_studio(t, service, service.tokens[role]);
      const seen = {
        line: await b.page.locator('.studio-view .lede').innerText(),
        tabs: await texts(b, 'nav[aria-label="Studio sections"] button'),
        new_studio: await b.page.locator('button:has-text("New studio")').count(),
      };
      await b.page.click('.studio-tab:has-text("Members")');
      await b.page.locator('.members-tab table.members tbody tr').nth(3).waitFor();
      if (ROLES[role].managing) await b.page.locator('.members-tab').getByText('No active invite links.').waitFor();
      seen.managing = (await b.page.locator('button:has-text("Invite people"), h3:has-text("Invite links")').count()) === 2;
      seen.rows = await member_rows(b);
      seen.errors = b.errors;
      await b.close();
      await native.stop();
      return [role, seen];
    };
    const seen = Object.fromEntries(await Promise.all(Object.keys(ROLES).map(seen_by)));
    const want = Object.fromEntries(Object.entries(ROLES).map(([role, w]) => [role, { ...w, errors: [] }]));
    assert.deepEqual(seen, want);
  });

  test("an owner's day: invite, change and remove members, a token shown once, the activity, and the refusals", async (t) => {
    const service = await start_service({ demoTeam: true });
    t.after(service.stop);
    const { native, b } = await real_studio(t, service, service.tokens.owner);
    await b.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(site.url).origin });
    const clipboard = () => b.page.evaluate(() => navigator.clipboard.readText());
    const dialog = b.page.locator('dialog.modal-dialog');

    // A taken short name: the service's refusal in the dialog's error line.
    await b.page.click('button:has-text("New studio")');
    await dialog.getByLabel('Name', { exact: true }).fill('Demo Studio');
    await dialog.locator('button[type=submit]').click();
    assert.equal(await dialog.locator('.form-error').innerText(), 'There is already a studio demo-studio. (409 Conflict)');
    await dialog.locator('button:has-text("Cancel")').click();

    // An invitation: an emptied uses field reaches the service as 0 and is refused there; then the
    // link, shown once and copied.
    await b.page.click('.studio-tab:has-text("Members")');
    await b.page.click('button:has-text("Invite people")');
    await dialog.locator('select').selectOption('tester');
    await dialog.getByLabel('Can be used by').fill('');
    await dialog.locator('button[type=submit]').click();
    assert.equal(await dialog.locator('.form-error').innerText(), 'An invite link can be used by 1 to 1000 people. (400 Bad Request)');
    await dialog.getByLabel('Can be used by').fill('3');
    await dialog.locator('button[type=submit]').click();
    const link = await dialog.locator('input.secret').inputValue();
    assert.match(link, new RegExp(`^${service.url}/invite/[0-9a-f]+$`));
    assert.equal(await dialog.locator('p').innerText(), "Send this link to the people you're inviting. They sign in, then join as a tester.");
    await dialog.locator('button:has-text("Copy link")').click();
    await dialog.locator('button:has-text("Copied")').waitFor();
    assert.equal(await clipboard(), link);
    await dialog.locator('button:has-text("Done")').click();
    await b.page.locator('.members-tab .invites tbody tr').waitFor();
    assert.deepEqual(await texts(b, '.members-tab .invites tbody td:not(.muted)'), ['tester', '0 of 3', 'Revoke']);
    assert.equal(await b.page.locator('.members-tab .invites td.muted').nth(1).innerText(), 'player@example.com');
    assert.equal((await b.page.content()).includes(link), false, 'the list never shows the link');
    await b.page.click('button:has-text("Invite people")');
    assert.equal(await dialog.locator('input.secret').count(), 0, 'a fresh form, not the link again');
    await b.page.keyboard.press('Escape');

    // A role change, a refused one (the last owner), and a removal.
    await b.page.selectOption('select[aria-label="Role for dev@example.com"]', 'tester');
    await until(async () => (await member_rows(b))['dev@example.com']?.[0] === `${ALL} @tester`, 'the new role');
    await b.page.selectOption('select[aria-label="Role for player@example.com"]', 'admin');
    await b.page.locator('.toast', { hasText: 'A studio needs at least one owner.' }).waitFor();
    await until(async () => (await member_rows(b))['player@example.com (you)']?.[0] === `${ALL} @owner`, 'the owner role shown again');
    await b.page.click('.members-tab tr:has-text("tester@example.com") button:has-text("Remove")');
    await until(async () => !('tester@example.com' in (await member_rows(b))), 'the removed member gone');
    assert.equal(await b.page.locator('.members-tab .top-bar .muted').innerText(), '3 members');

    // A token: shown once, copied, then only its name in the list; revoked.
    await b.page.click('.studio-tab:has-text("API tokens")');
    await b.page.locator('.tokens-tab').getByText('No API tokens.').waitFor();
    await b.page.click('button:has-text("Create token")');
    await dialog.getByLabel('Name').fill('ci-build');
    await dialog.getByLabel('My Game').check();
    await dialog.locator('button[type=submit]').click();
    const secret = await dialog.locator('input.secret').inputValue();
    assert.ok(secret.length >= 24, secret.length);
    await dialog.locator('button:has-text("Copy token")').click();
    await dialog.locator('button:has-text("Copied")').waitFor();
    assert.equal(await clipboard(), secret);
    await dialog.locator('button:has-text("Done")').click();
    const row = b.page.locator('.tokens-tab tbody tr');
    await row.waitFor();
    const cells = await row.locator('td').allInnerTexts();
    assert.deepEqual([cells[0], cells[1], cells[2], cells[3], cells[5]], ['ci-build', 'Publish builds', 'My Game', 'Never', 'Revoke']);
    assert.equal((await b.page.content()).includes(secret), false, 'the list never shows the token');
    await b.page.click('button:has-text("Create token")');
    assert.equal(await dialog.locator('input.secret').count(), 0);
    await b.page.keyboard.press('Escape');
    await row.locator('button:has-text("Revoke")').click();
    await b.page.locator('.tokens-tab').getByText('No API tokens.').waitFor();

    // The activity, newest first.
    await b.page.click('.studio-tab:has-text("Activity")');
    await b.page.locator('.activity-tab tbody tr').first().waitFor();
    const activity = await b.page
      .locator('.activity-tab tbody tr')
      .evaluateAll((trs) => trs.map((tr) => `${tr.cells[1].innerText}: ${tr.cells[2].innerText}`));
    assert.deepEqual(activity.slice(0, 5), [
      'player@example.com: revoked API ci-build',
      'player@example.com: created API ci-build',
      'player@example.com: removed tester@example.com',
      'player@example.com: changed the role of dev@example.com to tester',
      'player@example.com: created an invite link for tester',
    ]);

    // The token went to the screen and the clipboard only: not in any command the page sent, any
    // event the program emitted, the program's output, its files, or the page's storage.
    const everything = [
      JSON.stringify(await b.sent()),
      JSON.stringify(await native.events(0, 0)),
      native.stderr(),
      await b.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })),
    ];
    const files = (dir) =>
      fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
        const p = path.join(dir, e.name);
        return e.isDirectory() ? files(p) : e.isFile() ? [fs.readFileSync(p, 'latin1')] : [];
      });
    everything.push(...files(native.home));
    assert.ok(everything[1].includes('"snapshot"') && everything[1].includes('player@example.com'), 'the events were read');
    assert.equal(everything.filter((text) => text.includes(secret)).length, 0);
    assert.deepEqual(b.errors, []);
  });
});
