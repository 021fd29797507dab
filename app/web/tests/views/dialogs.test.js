// The dialogs in chromium: Escape closes each one after its main action, when the control that
// had focus is gone or disabled; focus stays inside an open dialog; a dialog whose owner keeps it
// stays open however often Escape is pressed; and each field is named by its label alone, its hint
// being its description.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { open_page, route_studio, snapshot, start_browser, stop_browser, until } from './harness.js';

const ACCOUNT = { email: 'ada@example.com', name: 'Ada' };
const ashfall = {
  slug: 'ashfall',
  name: 'Ashfall',
  visibility: 'public',
  channels: [{ name: 'beta', version: '1.0', protected: false, access: 'open' }],
};
const detail = { slug: 'north', name: 'Northwind', your_role: 'owner', games: [ashfall], members: [{ ...ACCOUNT, role: 'owner', joined_at: null }] };
const ROUTES = {
  'GET /api/me': { ok: { user: { ...ACCOUNT, platform_admin: true }, studios: [{ slug: 'north', name: 'Northwind' }] } },
  'GET /api/studios/north': { ok: detail },
  'GET /api/games/ashfall/versions': { ok: { versions: [] } },
  'GET /api/studios/north/tokens': { ok: { tokens: [] } },
  'POST /api/studios/north/tokens': { ok: { token: 'pv_0123456789abcdef' } },
  'GET /api/studios/north/invites': { ok: { invites: [] } },
  'POST /api/studios/north/invites': { ok: { id: 'i1', url: 'https://play.example.com/invite/abc' } },
  'POST /api/studios/north/games': { err: 'A game with that short name already exists.' },
  'POST /api/studios': { err: 'That short name is taken.' },
};

let browser;
let site;
before(async () => ({ site, browser } = await start_browser()));
after(() => stop_browser({ site, browser }));

async function studio_page(answers = {}) {
  const b = await open_page(browser, site.url, { initial: snapshot({ account: ACCOUNT }), answers: { studio_request: ROUTES['GET /api/me'], ...answers } });
  await b.page.locator('.nav-row', { hasText: 'Studio' }).waitFor();
  await b.page.evaluate(route_studio, ROUTES);
  await b.page.click('.nav-row:has-text("Studio")');
  await b.page.locator('.studio-games').waitFor();
  return b;
}

const dialog_of = (b) => b.page.locator('dialog');
const focus_inside = (b) => dialog_of(b).evaluate((d) => d.contains(document.activeElement));

// Each studio dialog: how to open it, and its main action (after which its focused control is
// gone, disabled, or still there with the refusal below it).
const STUDIO_DIALOGS = [
  {
    name: 'TokenDialog, after "Create token"',
    open: async (b) => {
      await b.page.click('.studio-tab:has-text("API tokens")');
      await b.page.click('button:has-text("Create token")');
    },
    act: async (b) => {
      await dialog_of(b).getByRole('textbox', { name: 'Name' }).fill('ci');
      await dialog_of(b).locator('button[type=submit]').click();
      await dialog_of(b).locator('input.secret').waitFor();
    },
  },
  {
    name: 'InviteDialog, after "Create link"',
    open: async (b) => {
      await b.page.click('.studio-tab:has-text("Members")');
      await b.page.click('button:has-text("Invite people")');
    },
    act: async (b) => {
      await dialog_of(b).locator('button[type=submit]').click();
      await dialog_of(b).locator('input.secret').waitFor();
    },
  },
  {
    name: 'PublishDialog, while it is busy',
    answers: { publish_build: 'hold', launch_candidates: { ok: [] } },
    open: async (b) => {
      if ((await b.page.locator('.studio-game').count()) === 0) await b.page.click('.studio-games .game-row .link');
      await b.page.click('.btn:has-text("Publish a build")');
    },
    act: async (b) => {
      const d = dialog_of(b);
      await d.getByRole('textbox', { name: 'Build folder' }).fill('/home/ada/build');
      await d.getByRole('textbox', { name: 'Build folder' }).press('Enter');
      await d.getByRole('textbox', { name: 'Version', exact: true }).fill('1.1');
      await d.locator('button[type=submit]').click();
      await until(async () => (await d.locator('button[type=submit]').innerText()) === 'Starting…', 'the busy dialog');
    },
  },
  {
    name: 'NewGameDialog, after a refused "Create game"',
    open: (b) => b.page.click('.btn:has-text("New game")'),
    act: async (b) => {
      await dialog_of(b).getByRole('textbox', { name: 'Name', exact: true }).fill('Ashfall');
      await dialog_of(b).locator('button[type=submit]').click();
      await dialog_of(b).locator('[role=alert]').waitFor();
    },
  },
  {
    name: 'NewStudioDialog, after a refused "Create studio"',
    open: (b) => b.page.click('button:has-text("New studio")'),
    act: async (b) => {
      await dialog_of(b).getByRole('textbox', { name: 'Name', exact: true }).fill('Northwind');
      await dialog_of(b).locator('button[type=submit]').click();
      await dialog_of(b).locator('[role=alert]').waitFor();
    },
  },
];

describe('Escape in the dialogs', () => {
  for (const c of STUDIO_DIALOGS) {
    test(`${c.name}: Escape closes it; opened again, focus stays inside it`, async () => {
      const b = await studio_page(c.answers);
      await c.open(b);
      await dialog_of(b).waitFor();
      await c.act(b);
      await b.page.keyboard.press('Escape');
      await until(async () => (await dialog_of(b).count()) === 0, 'the dialog gone');
      // A fresh dialog, whose focus moves into the dialog when its control goes away.
      await c.open(b);
      await dialog_of(b).waitFor();
      assert.equal(await dialog_of(b).evaluate((d) => d.open), true);
      await c.act(b);
      await until(() => focus_inside(b), 'focus inside the dialog');
      await b.page.keyboard.press('Escape');
      await until(async () => (await dialog_of(b).count()) === 0, 'the second dialog gone');
      assert.deepEqual(b.errors, []);
      await b.close();
    });
  }

  test('a dialog its owner keeps stays open through repeated Escapes, each one asking to cancel', async () => {
    const sign_in = { code: 'WXYZ-1234', url: 'https://play.example.com/device' };
    const b = await open_page(browser, site.url, { initial: snapshot({ sign_in }) });
    const dialog = b.page.locator('dialog.sign-in-dialog');
    await dialog.waitFor();
    // One Escape at a time, each once the dialog is open and modal again: a key pressed while the
    // page reopens it would reach no dialog at all.
    for (let i = 0; i < 4; i++) {
      await until(() => dialog.evaluate((d) => d.open && d.matches(':modal')), 'the dialog open');
      await b.page.keyboard.press('Escape');
      await until(async () => (await b.actions()).length === i + 1, `cancel request ${i + 1}`);
    }
    assert.deepEqual((await b.actions()).map((m) => m.cmd), ['cancel_sign_in', 'cancel_sign_in', 'cancel_sign_in', 'cancel_sign_in']);
    // The page opens it again after each Escape, as it did before the next one.
    await until(() => dialog.evaluate((d) => d.open && d.matches(':modal')), 'the dialog open after the last Escape');
    await b.emit(snapshot({ sign_in: null }));
    await until(async () => (await b.page.locator('dialog').count()) === 0, 'the dialog gone');
    await b.close();
  });
});

// The text of the elements that describe `locator`'s element.
const description = (locator) =>
  locator.evaluate((e) =>
    (e.getAttribute('aria-describedby') ?? '')
      .split(/\s+/)
      .filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent ?? '')
      .join(' '),
  );

// [role, exact accessible name, description or '' for none]
async function assert_fields(scope, fields) {
  for (const [role, name, hint] of fields) {
    const found = scope.getByRole(role, { name, exact: true });
    assert.equal(await found.count(), 1, `one ${role} named "${name}"`);
    assert.equal(await description(found), hint, `the description of "${name}"`);
  }
}

describe('field names and hints', () => {
  test('the studio dialogs: each field is named by its label; its hint describes it', async () => {
    const b = await studio_page({ launch_candidates: { ok: ['run.sh'] } });
    await b.page.click('.btn:has-text("New game")');
    await assert_fields(dialog_of(b), [
      ['textbox', 'Name', ''],
      ['textbox', 'Short name', "Used in commands and links. Lowercase letters, digits and dashes; can't be changed later."],
    ]);
    await b.page.keyboard.press('Escape');

    await b.page.click('button:has-text("New studio")');
    await assert_fields(dialog_of(b), [
      ['textbox', 'Name', ''],
      ['textbox', 'Short name', "Used in commands and links. Can't be changed later."],
      ['textbox', "Owner's email", 'They need to have signed in to Playvane once.'],
    ]);
    await b.page.keyboard.press('Escape');

    await b.page.click('.studio-games .game-row .link');
    await b.page.click('.btn:has-text("Publish a build")');
    const publish = dialog_of(b);
    // "File to launch"'s hint speaks of the build folder: a search by that label finds one field.
    assert.equal(await publish.getByLabel('Build folder').count(), 1);
    await assert_fields(publish, [
      ['textbox', 'Build folder', 'Only files that changed since earlier versions are uploaded.'],
      ['textbox', 'Version', 'beta is on 1.0 now. Each version number can only be used once per game.'],
      ['combobox', 'Branch', ''],
      ['textbox', 'File to launch', 'What the Play button runs, relative to the build folder.'],
    ]);
    await publish.getByRole('textbox', { name: 'Build folder' }).fill('/b');
    await publish.getByRole('textbox', { name: 'Build folder' }).press('Enter');
    await publish.getByRole('combobox', { name: 'File to launch' }).waitFor();
    await assert_fields(publish, [['combobox', 'File to launch', 'What the Play button runs, relative to the build folder.']]);
    await b.page.keyboard.press('Escape');

    await b.page.click('.link:has-text("All games")');
    await b.page.click('.studio-tab:has-text("Members")');
    await b.page.click('button:has-text("Invite people")');
    await assert_fields(dialog_of(b), [
      ['combobox', 'Role', 'Publishes builds to unprotected branches.'],
      ['spinbutton', 'Can be used by', 'people'],
      ['spinbutton', 'Expires after', 'days'],
    ]);
    await b.page.keyboard.press('Escape');

    await b.page.click('.studio-tab:has-text("API tokens")');
    await b.page.click('button:has-text("Create token")');
    await assert_fields(dialog_of(b), [
      ['textbox', 'Name', "Where it's used, like ci or nightly-builds."],
      ['group', 'Games', 'None selected: every game in the studio, including new ones.'],
      ['spinbutton', 'Expire after (days)', ''],
    ]);
    assert.deepEqual(b.errors, []);
    await b.close();
  });

  test('settings: each field is named by its label; its hint describes it', async () => {
    const b = await open_page(browser, site.url, { initial: snapshot() });
    await b.page.click('.nav-row:has-text("Settings")');
    await assert_fields(b.page.locator('.settings-view'), [
      ['textbox', 'Server address', 'The Playvane server you sign in to and get games from. Changing it signs you out.'],
      ['slider', 'Check for updates every 60 seconds', 'Checks slow down while the launcher is in the background.'],
      ['checkbox', 'Download updates automatically', 'Updates never install while a game is running.'],
    ]);
    await b.close();
  });
});
