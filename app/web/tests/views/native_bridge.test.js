// The whole chain under the page: the built page in chromium, the program's real commands and
// engine (page-bridge) and the fake game service (native_bridge.js). Skipped, with the reason,
// when the two programs are not given (FAKE_SERVICE, PAGE_BRIDGE).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { NATIVE_WAIT_MS, record_toasts, start_browser, stop_browser, toasts_of, until } from './harness.js';
import { native_missing, open_chain, stop_all } from './native_bridge.js';

const missing = native_missing();

describe('the page over the real commands and service', { skip: missing ?? false }, () => {
  let browser;
  let site;
  let games;
  before(async () => {
    ({ site, browser } = await start_browser());
    // One game folder, published by the service at start as "hello" version "1".
    games = fs.mkdtempSync(path.join(os.tmpdir(), 'playvane-games-'));
    fs.mkdirSync(path.join(games, 'hello/bin'), { recursive: true });
    fs.writeFileSync(path.join(games, 'hello/bin/run.sh'), '#!/bin/sh\necho hello\n', { mode: 0o755 });
  });
  after(async () => {
    await stop_all();
    await stop_browser({ site, browser });
    if (games) fs.rmSync(games, { recursive: true, force: true });
  });

  test('each demo role has its account; the owner sees the games and the Studio row', async (t) => {
    const { service, b } = await open_chain(t, browser, site.url, { service: { dataDir: games, demoTeam: true }, role: 'owner' });
    const roles = {};
    for (const role of ['owner', 'admin', 'developer', 'tester']) {
      const res = await fetch(`${service.url}/api/studios/demo-studio`, { headers: { authorization: `Bearer ${service.tokens[role]}` } });
      roles[role] = (await res.json()).your_role;
    }
    assert.deepEqual(roles, { owner: 'owner', admin: 'admin', developer: 'developer', tester: 'tester' });
    assert.equal(service.accounts.owner.email, 'player@example.com');

    await b.page.locator('.game-row .title', { hasText: 'hello' }).waitFor({ timeout: NATIVE_WAIT_MS });
    assert.equal(await b.page.locator('.account-email').innerText(), 'player@example.com');
    await b.page.locator('.nav-row', { hasText: 'Studio' }).waitFor();
    const me = (await b.sent()).find((m) => m.cmd === 'studio_request');
    assert.deepEqual(me.args, { method: 'GET', path: '/api/me', body: null, expose: false });
    const snapshot = await b.wait_snapshot((s) => s.games.some((g) => g.slug === 'hello'));
    assert.equal(snapshot.account.email, 'player@example.com');
    assert.deepEqual(b.errors, []);
  });

  test('signed out: no Studio row; a real sign-in opens the page and brings it', async (t) => {
    const { service, native, b } = await open_chain(t, browser, site.url, {
      service: { dataDir: games, demoStudio: true, autoApprove: true },
    });
    await b.page.locator('.game-row .title', { hasText: 'hello' }).waitFor({ timeout: NATIVE_WAIT_MS });
    assert.equal(await b.page.locator('.nav-row', { hasText: 'Studio' }).count(), 0);
    assert.equal((await b.sent()).some((m) => m.cmd === 'studio_request'), false);

    await b.page.click('.account-row');
    await b.page.locator('.nav-row', { hasText: 'Studio' }).waitFor({ timeout: NATIVE_WAIT_MS });
    assert.equal(await b.page.locator('.account-email').innerText(), 'player@example.com');
    const opened = await native.opened();
    assert.equal(opened.length, 1);
    assert.ok(opened[0].startsWith(`${service.url}/device?user_code=`), opened[0]);
    assert.deepEqual(b.errors, []);
  });

  test("the launcher's own library before any install: its Settings row, and the install dialog offers it first", async (t) => {
    const { native, b } = await open_chain(t, browser, site.url, { service: { dataDir: games } });
    await b.page.locator('.game-row .title', { hasText: 'hello' }).waitFor({ timeout: NATIVE_WAIT_MS });
    const own = path.join(native.data, 'library');
    await b.page.click('.nav-row:has-text("Settings")');
    const own_row = b.page.locator('.library-row', { hasText: own });
    assert.match(await own_row.locator('.meta').innerText(), /^0 games · \d+(\.\d+)? [KMGT]?B free$/);

    // A second library before anything is installed: Install asks where.
    const second = path.join(native.home, 'second');
    assert.deepEqual(await native.invoke('add_library', { path: second }), { ok: null });
    await b.page.locator('.library-row', { hasText: second }).waitFor({ timeout: NATIVE_WAIT_MS });
    assert.doesNotMatch(await b.page.locator('.settings-view').innerText(), /Not found/);
    await b.page.click('.game-row:has-text("hello")');
    await b.page.click('.game-actions .btn');
    const dialog = b.page.locator('dialog.install-dialog');
    await dialog.waitFor();
    const choice = dialog.locator(`input[value="${own}"]`);
    assert.equal(await choice.isDisabled(), false);
    assert.equal(await choice.isChecked(), true);
    assert.match(await dialog.locator('.choice', { hasText: own }).locator('.meta').innerText(), /^\d+(\.\d+)? [KMGT]?B free · default$/);
    assert.doesNotMatch(await dialog.innerText(), /Not found/);
    await dialog.locator('.btn', { hasText: 'Install' }).click();

    const hello = (s) => s.games.find((g) => g.slug === 'hello');
    const installed = hello(await b.wait_snapshot((s) => hello(s)?.installed_version === '1' && hello(s).progress == null));
    assert.equal(installed.library, own);
    assert.equal(fs.readFileSync(path.join(own, 'games/hello/bin/run.sh'), 'utf8'), '#!/bin/sh\necho hello\n');
    assert.deepEqual((await b.actions()).filter((m) => m.cmd === 'install'), [{ cmd: 'install', args: { slug: 'hello', library: own } }]);
    assert.deepEqual(b.errors, []);
  });

  test('a game folder that is a link: the dialog names the link and its kept target, the answer is shown, the game is uninstalled', async (t) => {
    const { native, b } = await open_chain(t, browser, site.url, { service: { dataDir: games }, init: record_toasts });
    await b.page.locator('.game-row .title', { hasText: 'hello' }).waitFor({ timeout: NATIVE_WAIT_MS });
    assert.deepEqual(await native.invoke('install', { slug: 'hello', library: null }), { ok: null });
    const hello = (s) => s.games.find((g) => g.slug === 'hello');
    const installed = hello(await b.wait_snapshot((s) => hello(s)?.installed_version === '1' && hello(s).progress == null));
    // The player moved the game's folder elsewhere and left a link in its place.
    const target = path.join(native.home, 'elsewhere', 'hello');
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.renameSync(installed.install_dir, target);
    fs.symlinkSync(target, installed.install_dir);

    await b.page.click('button[aria-label="More options for hello"]');
    await b.page.click('[role=menuitem]:has-text("Uninstall…")');
    const dialog = b.page.locator('dialog.uninstall-dialog');
    // The dialog opens with the size of the game's files, and changes once the listing answers.
    await dialog.locator('p', { hasText: 'This removes the link' }).waitFor({ timeout: NATIVE_WAIT_MS });
    const said = await dialog.locator('p').innerText();
    assert.equal(said, `This removes the link ${installed.install_dir}; the folder it points to, ${target}, is kept.`);
    assert.doesNotMatch(said, /This deletes|\d+(\.\d+)? [KMGT]?B\b/);
    assert.equal(await dialog.locator('input[type=checkbox]').count(), 0);
    await dialog.locator('.btn.danger').click();

    const kept = `Uninstalled. The game's folder was a link, so only the link was removed; its target ${target} was kept.`;
    await until(async () => (await toasts_of(b)).texts.includes(kept), 'the toast of the answer', NATIVE_WAIT_MS);
    await b.wait_snapshot((s) => hello(s)?.installed_version == null && hello(s).status === 'not_installed');
    assert.equal(fs.readFileSync(path.join(target, 'bin/run.sh'), 'utf8'), '#!/bin/sh\necho hello\n');
    assert.equal(fs.existsSync(installed.install_dir), false);
    assert.deepEqual((await b.actions()).filter((m) => m.cmd.startsWith('uninstall')), [
      { cmd: 'uninstall_extras', args: { slug: 'hello' } },
      { cmd: 'uninstall', args: { slug: 'hello', deleteExtras: false } },
    ]);
    assert.deepEqual(b.errors, []);
  });
});
