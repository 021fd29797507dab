// View tests: the built page (dist/) in chromium with a scripted native side (harness.js). The
// studio files (*.test.js beside this one) run as tests of their own, so CTest runs them side by side.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { game, library, open_page, record_toasts, settled, snapshot, start_browser, stop_browser, toasts_of, until } from './harness.js';

let browser;
let site;
before(async () => ({ site, browser } = await start_browser()));
after(() => stop_browser({ site, browser }));

async function page_with(initial, options = {}) {
  const b = await open_page(browser, site.url, { initial, ...options });
  await b.page.locator('.brand').waitFor();
  return b;
}

const text_of = (b, selector) => b.page.locator(selector).innerText();

describe('page frame', () => {
  test('an event that arrives before the get_snapshot reply stays; the reply is dropped', async () => {
    const b = await open_page(browser, site.url, { answers: { get_snapshot: 'hold' } });
    await b.page.locator('.brand').waitFor();
    await until(() => b.page.evaluate(() => (window.__native.handlers.snapshot ?? []).length > 0), 'the listener');
    await b.emit(snapshot({ games: [game({ name: 'From the event' })] }));
    await b.release({ ok: snapshot({ games: [game({ name: 'From the reply' })] }) });
    await b.page.locator('h1', { hasText: 'From the event' }).waitFor();
    await settled(b.page);
    assert.equal(await text_of(b, 'main h1'), 'From the event');
    assert.deepEqual(b.errors, []);
    await b.close();
  });

  test('before any snapshot: brand, empty list, "Not checked yet", Settings, no account row', async () => {
    const b = await open_page(browser, site.url, { answers: { get_snapshot: 'hold' } });
    await b.page.locator('.brand').waitFor();
    assert.equal(await text_of(b, '.check-row'), 'Not checked yet');
    assert.equal(await b.page.locator('.account-row').count(), 0);
    assert.equal(await b.page.locator('.game-row').count(), 0);
    assert.equal(await b.page.locator('.nav-row').innerText(), 'Settings');
    await b.close();
  });

  test('texts from the service are shown as text, never as markup', async () => {
    const b = await page_with(snapshot({ games: [game({ name: '<b>Bold</b> & co', error: '<img src=x onerror=alert(1)>' , status: 'error'})] }));
    assert.equal(await text_of(b, 'main h1'), '<b>Bold</b> & co');
    assert.equal(await text_of(b, '.status-line.error'), '<img src=x onerror=alert(1)>');
    assert.equal(await b.page.locator('main b, main img').count(), 0);
    await b.close();
  });
});

describe('application shell', () => {
  test('state labels and percentages of the game list', async () => {
    const games = [
      game({ slug: 'a', name: 'A down', status: 'downloading', progress: { kind: 'install', phase: 'downloading', done_bytes: 459, total_bytes: 1000, rate: 0 } }),
      game({ slug: 'b', name: 'B build', status: 'building', progress: { kind: 'update', phase: 'building', done_bytes: 5, total_bytes: 0, rate: 0 } }),
      game({ slug: 'c', name: 'C verify', status: 'verifying', progress: { kind: 'repair', phase: 'verifying', done_bytes: 1, total_bytes: 2, rate: 0 } }),
      game({ slug: 'd', name: 'D closing', running: true, closing_since: Date.now() }),
      game({ slug: 'e', name: 'E playing', running: true }),
      game({ slug: 'f', name: 'F update', status: 'update_available', latest_version: '2.0' }),
      game({ slug: 'g', name: 'G staged', status: 'staged', staged_version: '2.0' }),
      game({ slug: 'h', name: 'H failed', status: 'error', error: 'boom' }),
      game({ slug: 'i', name: 'I new', status: 'not_installed', installed_version: null, install_dir: null }),
      game({ slug: 'j', name: 'J current', installed_version: '3.1' }),
    ];
    const b = await page_with(snapshot({ games }));
    const rows = await b.page.locator('.game-row').evaluateAll((els) =>
      els.map((e) => [e.querySelector('.title').textContent, e.querySelector('.state')?.textContent ?? '', e.querySelector('.state.accent') != null]),
    );
    assert.deepEqual(rows, [
      ['A down', '45%', true],
      ['B build', '0%', true],
      ['C verify', 'Working', true],
      ['D closing', 'Closing', false],
      ['E playing', 'Playing', false],
      ['F update', 'Update', true],
      ['G staged', 'Ready', true],
      ['H failed', 'Failed', false],
      ['I new', '', false],
      ['J current', '3.1', false],
    ]);
    await b.close();
  });

  test('search by name or slug, the no-match line, Enter, Escape, "/" and Ctrl+K', async () => {
    const games = [game({ slug: 'alpha', name: 'Alpha Quest' }), game({ slug: 'zeta-run', name: 'Runner' }), game({ slug: 'bee', name: 'Bee Hive' })];
    const b = await page_with(snapshot({ games }));
    const titles = () => b.page.locator('.game-row .title').allInnerTexts();
    await b.page.keyboard.press('/');
    assert.equal(await b.page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Search games');
    await b.page.keyboard.type('QUEST');
    assert.deepEqual(await titles(), ['Alpha Quest']);
    await b.page.fill('input[type=search]', 'zeta');
    assert.deepEqual(await titles(), ['Runner']);
    await b.page.keyboard.press('Enter');
    assert.equal(await text_of(b, 'main h1'), 'Runner');
    await b.page.fill('input[type=search]', '  Nothing Here ');
    assert.equal(await text_of(b, '.no-match'), 'No games match “Nothing Here”.');
    await b.page.keyboard.press('Escape');
    assert.equal(await b.page.inputValue('input[type=search]'), '');
    assert.equal(await titles().then((t) => t.length), 3);
    // The clear button empties the box and keeps the focus in it.
    await b.page.fill('input[type=search]', 'bee');
    await b.page.click('button[aria-label="Clear search"]');
    assert.equal(await b.page.inputValue('input[type=search]'), '');
    assert.equal(await b.page.evaluate(() => document.activeElement.type), 'search');
    // "/" typed into a field stays there; Ctrl+K moves to the search box from anywhere.
    await b.page.click('.nav-row');
    await b.page.click('.settings-view input[type=text]');
    await b.page.keyboard.type('/');
    assert.match(await b.page.inputValue('.settings-view input[type=text]'), /\/$/);
    await b.page.keyboard.press('Control+k');
    assert.equal(await b.page.evaluate(() => document.activeElement.type), 'search');
    await b.close();
  });

  test('a toast for each new message id, none for one already shown', async () => {
    const toasts = () => toasts_of(b);
    const b = await page_with(snapshot({ message: { id: 1, text: 'Signed in as ada.' } }), { init: record_toasts });
    await until(async () => (await toasts()).texts.length > 0, 'the first toast');
    await b.emit(snapshot({ message: { id: 1, text: 'Again with the same id' } }));
    await settled(b.page);
    assert.deepEqual((await toasts()).texts, ['Signed in as ada.']);
    await b.emit(snapshot({ message: { id: 2, text: 'Signed in as ada.' } }));
    await b.emit(snapshot({ message: { id: 3, text: 'Third' } }));
    await until(async () => (await toasts()).texts.at(-1) === 'Third', 'the toast of message 3');
    const seen = await toasts();
    assert.ok(!seen.texts.includes('Again with the same id'), JSON.stringify(seen.texts));
    assert.equal(seen.most, 1);
    await b.close();
  });

  test('no game: "No connection" with the error and address, "No games yet", or nothing while checking', async () => {
    const b = await page_with(snapshot({ games: [], server_error: "Can't reach the update server." }));
    assert.equal(await text_of(b, 'main h1'), 'No connection');
    assert.equal(await text_of(b, '.empty p'), "Can't reach the update server. The launcher is looking for it at https://play.example.com.");
    await b.emit(snapshot({ games: [], checking: true }));
    assert.equal(await b.page.locator('main h1').count(), 0);
    assert.equal(await text_of(b, '.check-row'), 'Checking for updates');
    assert.equal(await b.page.locator('.refresh').isDisabled(), true);
    await b.emit(snapshot({ games: [] }));
    assert.equal(await text_of(b, '.empty p'), "Games show up here as soon as they're published to https://play.example.com.");
    await b.emit(snapshot({ server_error: "Can't reach the update server." }));
    assert.equal(await text_of(b, '.offline'), "Can't reach the update server. Showing what's installed.");
    await b.close();
  });

  test('account row and menu; the restart line', async () => {
    const b = await page_with(snapshot({ account: { email: 'ada@example.com', name: '' } }));
    assert.equal(await text_of(b, '.avatar'), 'A');
    await b.page.click('.account-row');
    assert.deepEqual(await b.page.locator('[role=menu] [role=menuitem], [role=menu] [role=separator]').evaluateAll((els) => els.map((e) => e.getAttribute('role') === 'separator' ? '—' : e.textContent.trim())), ['Sign-in methods…', '—', 'Sign out']);
    await b.page.keyboard.press('ArrowUp');
    assert.equal(await b.page.evaluate(() => document.activeElement.textContent.trim()), 'Sign out');
    await b.page.keyboard.press('Enter');
    assert.equal(await b.page.locator('[role=menu]').count(), 0);
    await b.emit(snapshot({ launcher_update: { phase: 'ready', version: '0.2.0', notes: null, done_bytes: 0, total_bytes: null, error: null, checked_ms: null } }));
    assert.equal(await text_of(b, '.restart-line'), 'Playvane 0.2.0 is ready. Restart to update');
    await b.answer('install_launcher_update', { err: 'Wait for downloads to finish, or cancel them, before restarting.' });
    await b.page.click('.restart-line');
    await b.page.locator('.toast', { hasText: 'Wait for downloads to finish' }).waitFor();
    const acts = await b.actions();
    assert.deepEqual(acts.map((m) => m.cmd), ['sign_out', 'install_launcher_update']);
    await b.close();
  });
});

describe('game view', () => {
  test('install with one library sends install at once with library null', async () => {
    const g = game({ status: 'not_installed', installed_version: null, install_dir: null, download_bytes: 2_500_000 });
    const b = await page_with(snapshot({ games: [g] }));
    assert.equal(await text_of(b, '.headline'), 'Version 1.0.0 is available to install.');
    assert.equal(await b.page.locator('.game-actions .btn').textContent(), 'Install2.5 MB');
    await b.page.click('.game-actions .btn');
    assert.deepEqual(await b.actions(), [{ cmd: 'install', args: { slug: 'alpha', library: null } }]);
    await b.close();
  });

  test('install with several libraries: the dialog chooses, skips the full one, and sends the path', async () => {
    const g = game({ status: 'not_installed', installed_version: null, install_dir: null, download_bytes: 4_000_000 });
    const libs = [
      library({ path: '/full', default: true, free_bytes: 1_000_000 }),
      library({ path: '/gone', default: false, available: false }),
      library({ path: '/asleep', default: false, available: false, answering: false }),
      library({ path: '/roomy', default: false, free_bytes: null }),
    ];
    const b = await page_with(snapshot({ games: [g], libraries: libs }));
    await b.page.click('.game-actions .btn');
    const dialog = b.page.locator('dialog.install-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').innerText(), 'Install Alpha Quest');
    assert.equal(await dialog.locator('p').innerText(), 'Choose a library. It needs about 4.0 MB.');
    assert.deepEqual(await dialog.locator('.meta').allInnerTexts(), ['1.0 MB free · default · not enough space', 'Not found. Is its drive connected?', 'Not answering. Its games show once its drive answers.', '']);
    assert.equal(await dialog.locator('input[value="/roomy"]').isChecked(), true);
    assert.equal(await dialog.locator('input[value="/full"]').isDisabled(), true);
    // A library whose drive does not answer can be chosen (the install waits for it), never for the player.
    assert.equal(await dialog.locator('input[value="/asleep"]').isDisabled(), false);
    assert.equal(await dialog.locator('input[value="/asleep"]').isChecked(), false);
    // Escape cancels; opening again and confirming sends the chosen library.
    await b.page.keyboard.press('Escape');
    assert.equal(await b.page.locator('dialog').count(), 0);
    await b.page.click('.game-actions .btn');
    await b.page.click('dialog .btn');
    assert.equal(await b.page.locator('dialog').count(), 0);
    assert.deepEqual(await b.actions(), [{ cmd: 'install', args: { slug: 'alpha', library: '/roomy' } }]);
    await b.close();
  });

  test("a library whose drive hasn't answered: chosen by the player, the install is sent into it", async () => {
    const g = game({ status: 'not_installed', installed_version: null, install_dir: null, download_bytes: 4_000_000 });
    const libs = [
      library({ path: '/mnt/share', default: true, available: false, answering: false, free_bytes: null }),
      library({ path: '/mnt/usb', default: false, reading: true, free_bytes: null }),
    ];
    const b = await page_with(snapshot({ games: [g], libraries: libs }));
    await b.page.click('.game-actions .btn');
    const dialog = b.page.locator('dialog.install-dialog');
    assert.deepEqual(await dialog.locator('.meta').allInnerTexts(), ['Not answering. Its games show once its drive answers.', 'Waiting for its drive…']);
    assert.equal(await dialog.locator('input[value="/mnt/usb"]').isChecked(), true);
    await dialog.locator('input[value="/mnt/share"]').check();
    await dialog.locator('.btn').click();
    assert.deepEqual(await b.actions(), [{ cmd: 'install', args: { slug: 'alpha', library: '/mnt/share' } }]);
    await b.close();
  });

  test('a remembered game waits for its drive: the line, Cancel sends the wait, and "Cancelled." is no error', async () => {
    const remembered = game({ remembered: true, library: '/mnt/usb', status: 'update_available', latest_version: '2.0', download_bytes: 2048 });
    const libs = [library(), library({ path: '/mnt/usb', default: false, reading: true, games: 1 })];
    const b = await page_with(snapshot({ games: [remembered], libraries: libs }), { init: record_toasts, answers: { play: 'hold' } });
    assert.equal(await text_of(b, '.status-line'), "On a drive that isn't answering yet.");
    assert.deepEqual(await b.page.locator('.game-actions button').allTextContents(), ['Update2.0 KB', 'Play 1.0.0', '']);
    await b.page.click('.game-actions button:has-text("Play")');
    const wait = { id: 7, library: '/mnt/usb', slug: 'alpha', command: 'play' };
    await b.emit(snapshot({ games: [remembered], libraries: libs, drive_waits: [wait] }));
    assert.equal(await text_of(b, '.status-line'), 'Waiting for the drive of /mnt/usb…');
    assert.equal(await text_of(b, '.game-row .state'), 'Waiting');
    assert.deepEqual(await b.page.locator('.game-actions button').allInnerTexts(), ['Cancel', '']);
    await b.page.click('.game-actions button:has-text("Cancel")');
    await until(async () => (await b.actions()).length === 2, 'the cancel');
    // The waiting play then fails with "Cancelled.", and the wait leaves the snapshot.
    await b.release({ err: 'Cancelled.' });
    await b.emit(snapshot({ games: [remembered], libraries: libs }));
    await b.page.locator('.game-actions button', { hasText: 'Play 1.0.0' }).waitFor();
    assert.equal(await text_of(b, '.status-line'), "On a drive that isn't answering yet.");
    assert.equal(await text_of(b, '.game-row .state'), 'Update');
    // Any other failure still shows, after where the cancelled one would have.
    await b.answer('update', { err: 'Already working on this game.' });
    await b.page.click('.game-actions button:has-text("Update")');
    await until(async () => (await toasts_of(b)).texts.length > 0, 'the toast of the update');
    assert.deepEqual((await toasts_of(b)).texts, ['Already working on this game.']);
    assert.deepEqual(await b.actions(), [
      { cmd: 'play', args: { slug: 'alpha' } },
      { cmd: 'cancel', args: { wait: 7 } },
      { cmd: 'update', args: { slug: 'alpha' } },
    ]);
    assert.deepEqual(b.errors, []);
    await b.close();
  });

  test('every library full: nothing chosen and Install stays disabled', async () => {
    const g = game({ status: 'not_installed', installed_version: null, install_dir: null, download_bytes: 4_000_000 });
    const libs = [library({ path: '/a', free_bytes: 10 }), library({ path: '/b', default: false, free_bytes: 20 })];
    const b = await page_with(snapshot({ games: [g], libraries: libs }));
    await b.page.click('.game-actions .btn');
    assert.equal(await b.page.locator('dialog .btn').isDisabled(), true);
    assert.equal(await b.page.locator('dialog input:checked').count(), 0);
    await b.close();
  });

  test('uninstall with extras: the names, the focus, the Tab order and the flag sent', async () => {
    const b = await page_with(snapshot(), { answers: { uninstall_extras: { ok: ['a.sav', 'b.sav', 'c.cfg', 'd.log', 'e.log'] } } });
    await b.page.click('button[aria-label="More options for Alpha Quest"]');
    const items = await b.page.locator('[role=menuitem]').allInnerTexts();
    assert.deepEqual(items, ['Open folder', 'Verify files', 'Uninstall…']);
    await b.page.click('[role=menuitem]:has-text("Uninstall…")');
    const dialog = b.page.locator('dialog.uninstall-dialog');
    await dialog.locator('.names').waitFor();
    assert.equal(await dialog.locator('h2').innerText(), 'Uninstall Alpha Quest?');
    assert.equal(await dialog.locator('p').innerText(), 'This deletes 1.5 MB of game files from /home/p/Games/games/alpha.');
    assert.equal(await dialog.locator('.names').innerText(), 'a.sav, b.sav, c.cfg and 2 more');
    assert.match(await dialog.locator('.extras').innerText(), /^Also delete 5 other files the game created, like saves and settings/);
    assert.equal(await b.page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await b.page.keyboard.press('Shift+Tab');
    assert.equal(await b.page.evaluate(() => document.activeElement.textContent), 'Uninstall');
    await b.page.keyboard.press('Shift+Tab');
    assert.equal(await b.page.evaluate(() => document.activeElement.type), 'checkbox');
    await b.page.keyboard.press('Space');
    await dialog.locator('.btn.danger').click();
    assert.equal(await b.page.locator('dialog').count(), 0);
    const acts = await b.actions();
    assert.deepEqual(acts, [
      { cmd: 'uninstall_extras', args: { slug: 'alpha' } },
      { cmd: 'uninstall', args: { slug: 'alpha', deleteExtras: true } },
    ]);
    await b.close();
  });

  test('uninstall without extras (or a failed listing) keeps them', async () => {
    const b = await page_with(snapshot(), { answers: { uninstall_extras: { err: 'nope' } } });
    await b.page.click('button[aria-label="More options for Alpha Quest"]');
    await b.page.click('[role=menuitem]:has-text("Uninstall…")');
    const dialog = b.page.locator('dialog.uninstall-dialog');
    assert.equal(await dialog.locator('p').innerText(), 'This deletes 1.5 MB of game files from /home/p/Games/games/alpha. Files the game creates itself, like saves, are left in place.');
    await dialog.locator('.btn.danger').click();
    const acts = await b.actions();
    assert.deepEqual(acts.at(-1), { cmd: 'uninstall', args: { slug: 'alpha', deleteExtras: false } });
    await b.close();
  });

  test("uninstall of a game whose library's drive isn't answering: forget it here, nothing asked of the drive", async () => {
    const share = library({ path: '/mnt/share', default: false, available: true, answering: false, reading: true, games: 1 });
    const far = game({ library: '/mnt/share', install_dir: '/mnt/share/games/alpha', remembered: true });
    const b = await page_with(snapshot({ games: [far], libraries: [library(), share] }));
    await b.page.click('button[aria-label="More options for Alpha Quest"]');
    await b.page.click('[role=menuitem]:has-text("Uninstall…")');
    const dialog = b.page.locator('dialog.uninstall-dialog');
    await dialog.waitFor();
    assert.equal(
      await dialog.locator('p').innerText(),
      "Its drive isn't answering, so nothing in /mnt/share/games/alpha can be deleted now. Forget it here, and its files on that drive are kept; an uninstall waits until the drive answers.",
    );
    assert.deepEqual(await dialog.locator('.actions button').allInnerTexts(), ['Forget it here', 'Uninstall', 'Cancel']);
    await dialog.locator('button', { hasText: 'Forget it here' }).click();
    assert.equal(await b.page.locator('dialog').count(), 0);
    assert.deepEqual(await b.actions(), [{ cmd: 'forget_game', args: { slug: 'alpha' } }]);
    await b.close();
  });

  test('uninstall behind a damaged record: the reason, every file offered, and the flag sent', async () => {
    const reason = "The record of this game's files is damaged, so every file in its folder is listed.";
    const files = ['Data.pak', 'bin/run.sh', 'saves/slot1.sav'];
    const b = await page_with(snapshot(), { answers: { uninstall_extras: { ok: { files, reason } } } });
    await b.page.click('button[aria-label="More options for Alpha Quest"]');
    await b.page.click('[role=menuitem]:has-text("Uninstall…")');
    const dialog = b.page.locator('dialog.uninstall-dialog');
    await dialog.locator('.names').waitFor();
    assert.equal(await dialog.locator('p').innerText(), `This deletes 1.5 MB of game files from /home/p/Games/games/alpha. ${reason}`);
    assert.equal(await dialog.locator('.names').innerText(), 'Data.pak, bin/run.sh, saves/slot1.sav');
    assert.match(await dialog.locator('.extras').innerText(), /^Also delete 3 other files /);
    await dialog.locator('input[type=checkbox]').check();
    await dialog.locator('.btn.danger').click();
    assert.equal(await b.page.locator('dialog').count(), 0);
    assert.deepEqual(await b.actions(), [
      { cmd: 'uninstall_extras', args: { slug: 'alpha' } },
      { cmd: 'uninstall', args: { slug: 'alpha', deleteExtras: true } },
    ]);
    await b.close();
  });

  test('an uninstall that kept a mounted folder: its answer, naming the folder, is shown', async () => {
    const kept = 'Uninstalled. /home/p/Games/games/alpha/saves was kept: another drive or folder is mounted there.';
    const b = await page_with(snapshot(), {
      init: record_toasts,
      answers: { uninstall_extras: { ok: ['notes.txt'] }, uninstall: { err: kept } },
    });
    await b.page.click('button[aria-label="More options for Alpha Quest"]');
    await b.page.click('[role=menuitem]:has-text("Uninstall…")');
    const dialog = b.page.locator('dialog.uninstall-dialog');
    await dialog.locator('.names').waitFor();
    await dialog.locator('input[type=checkbox]').check();
    await dialog.locator('.btn.danger').click();
    await until(async () => (await toasts_of(b)).texts.includes(kept), 'the toast of the answer');
    assert.deepEqual((await b.actions()).at(-1), { cmd: 'uninstall', args: { slug: 'alpha', deleteExtras: true } });
    await b.close();
  });

  test('a running game with an update job; the progress line and bar', async () => {
    const progress = { kind: 'update', phase: 'downloading', done_bytes: 1_500_000, total_bytes: 3_000_000, rate: 1_500_000 };
    const b = await page_with(snapshot({ games: [game({ running: true, status: 'downloading', latest_version: '1.1', progress })] }));
    assert.deepEqual(await b.page.locator('.game-actions button').allInnerTexts(), ['Running', 'Close game', 'Cancel download', '']);
    assert.equal(await text_of(b, '.headline'), 'Updating to version 1.1.');
    assert.equal(await text_of(b, '.status-line'), '1.5 MB of 3.0 MB downloaded at 1.5 MB/s, 1 s left');
    assert.equal(await b.page.locator('[role=progressbar]').getAttribute('aria-valuenow'), '50');
    await b.emit(snapshot({ games: [game({ running: true, status: 'applying', progress: { ...progress, phase: 'applying' } })] }));
    assert.deepEqual(await b.page.locator('.game-actions button').allInnerTexts(), ['Running', 'Close game', '']);
    assert.equal(await b.page.locator('[role=progressbar]').getAttribute('aria-valuenow'), null);
    await b.close();
  });

  test('a command error shows word for word as the toast; update with 0 bytes shows "0 bytes"', async () => {
    const g = game({ status: 'update_available', latest_version: '2.0', download_bytes: 0 });
    const b = await page_with(snapshot({ games: [g] }), { answers: { update: { err: 'Already working on this game.' } } });
    assert.deepEqual(await b.page.locator('.game-actions button').allTextContents(), ['Update0 bytes', 'Play 1.0.0', '']);
    await b.page.click('.game-actions .btn');
    await b.page.locator('.toast', { hasText: 'Already working on this game.' }).waitFor();
    await b.close();
  });

  test('branches: a refused choice goes back to the branch the snapshot holds; join with "Joining…" while it runs', async () => {
    const channels = [
      { name: 'beta', playable: false, can_join: true, access: 'open' },
      { name: 'main', playable: true, can_join: false, access: 'public' },
      { name: 'next', playable: true, can_join: false, access: 'public' },
    ];
    const answers = { join_channel: 'hold', set_channel: { err: 'Finish or cancel the download first.' } };
    const b = await page_with(snapshot({ account: { email: 'a@x', name: 'Ada' }, games: [game({ channels })] }), { answers });
    const branch = b.page.getByRole('combobox', { name: 'Branch' });
    await branch.selectOption('next');
    await b.page.locator('.toast', { hasText: 'Finish or cancel the download first.' }).waitFor();
    await until(async () => (await branch.inputValue()) === 'main', 'the select back on main');
    // An accepted choice stays while the snapshot catches up.
    await b.answer('set_channel', { ok: null });
    await branch.selectOption('next');
    await until(async () => (await b.actions()).length === 2, 'the second set_channel');
    assert.equal(await branch.inputValue(), 'next');
    assert.equal(await text_of(b, '.join-note'), 'The beta branch is open to try. Join beta');
    await b.page.click('.join-note .link');
    assert.equal(await text_of(b, '.join-note .link'), 'Joining…');
    assert.equal(await b.page.locator('.join-note .link').isDisabled(), true);
    await b.release({ err: 'You are not allowed to join.' });
    await b.page.locator('.toast', { hasText: 'You are not allowed to join.' }).waitFor();
    assert.equal(await text_of(b, '.join-note .link'), 'Join beta');
    const acts = await b.actions();
    assert.deepEqual(acts, [
      { cmd: 'set_channel', args: { slug: 'alpha', channel: 'next' } },
      { cmd: 'set_channel', args: { slug: 'alpha', channel: 'next' } },
      { cmd: 'join_channel', args: { slug: 'alpha', channel: 'beta' } },
    ]);
    await b.close();
  });

  test('a notice naming where a Download again left the old copy: the path wraps in the view and can be copied', async () => {
    const old = '/run/media/player/AnExternalDriveWithALongName/Games/' + 'alpha_quest_'.repeat(12);
    const notice = `Downloaded again into /home/p/Games/games/alpha. The old copy stays at ${old}, untouched: delete it yourself once you no longer need it.`;
    const b = await page_with(snapshot({ games: [game({ notice })] }));
    assert.equal(await text_of(b, '.game-view .status-line'), notice);
    const fits = await b.page.evaluate(() => {
      const view = document.querySelector('.game-view');
      const line = view.querySelector('.status-line');
      return line.scrollWidth <= line.clientWidth && line.getBoundingClientRect().right <= view.getBoundingClientRect().right;
    });
    assert.ok(fits, 'the path runs out of the view');
    await b.page.locator('.game-view .status-line').selectText();
    assert.equal(await b.page.evaluate(() => String(window.getSelection())), notice);
    await b.close();
  });

  test("a game whose folder isn't there: the message, and Download again and Uninstall beside it and in the menu", async () => {
    const error = "/home/p/Games/games/alpha isn't there. If the game is on a drive that isn't plugged in, plug it in and try again.";
    const away = game({ status: 'error', error, folder_missing: true });
    const b = await page_with(snapshot({ games: [away] }), { answers: { play: { err: error } } });
    assert.equal(await text_of(b, '.status-line.error'), error);
    const offers = b.page.locator('.status-line.folder-missing button');
    assert.deepEqual(await offers.allInnerTexts(), ['Download again into /home/p/Games', 'Uninstall…']);
    await offers.nth(0).click();
    assert.deepEqual(await b.actions(), [{ cmd: 'repair', args: { slug: 'alpha', downloadAgain: true } }]);
    await offers.nth(1).click();
    const dialog = b.page.locator('dialog.uninstall-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').innerText(), 'Uninstall Alpha Quest?');
    await dialog.locator('button', { hasText: 'Cancel' }).click();
    assert.equal(await b.page.locator('dialog').count(), 0);
    await b.page.click('button[aria-label="More options for Alpha Quest"]');
    assert.deepEqual(await b.page.locator('[role=menuitem]').allInnerTexts(), [
      'Open folder',
      'Verify files',
      'Download again into /home/p/Games',
      'Uninstall…',
    ]);
    await b.page.click('[role=menuitem]:has-text("Verify files")');
    assert.deepEqual((await b.actions()).at(-1), { cmd: 'repair', args: { slug: 'alpha' } });
    // Any other error offers no download: a drive that is away is never taken for a deleted folder.
    await b.emit(snapshot({ games: [game({ status: 'error', error: 'boom' })] }));
    await b.page.locator('.status-line.error', { hasText: 'boom' }).waitFor();
    assert.equal(await b.page.locator('.status-line.folder-missing').count(), 0);
    await b.close();
  });

  test('the list menu of a game with an update; Escape closes it', async () => {
    const b = await page_with(snapshot({ games: [game({ status: 'update_available', latest_version: '2.0' })] }));
    await b.page.click('.game-row', { button: 'right' });
    assert.deepEqual(await b.page.locator('[role=menuitem]').allInnerTexts(), ['Update', 'Play', 'Open folder', 'Verify files', 'Uninstall…']);
    await b.page.keyboard.press('Escape');
    assert.equal(await b.page.locator('[role=menu]').count(), 0);
    await b.close();
  });
});

describe('settings and sign-in', () => {
  test('settings: Save enabled only by a change, saved with the exact record', async () => {
    const b = await page_with(snapshot());
    await b.page.click('.nav-row:has-text("Settings")');
    const save = b.page.locator('button[type=submit]');
    assert.equal(await save.isDisabled(), true);
    const slider = b.page.locator('input[type=range]');
    await slider.fill('90');
    assert.equal(await text_of(b, '.settings-view .field:has(input[type=range]) .name'), 'Check for updates every 90 seconds');
    assert.equal(await save.isDisabled(), false);
    await slider.fill('60');
    assert.equal(await save.isDisabled(), true);
    await slider.fill('45');
    await b.page.fill('.settings-view input[type=text]', 'https://other.example.com');
    await b.page.click('.toggle input');
    await save.click();
    await b.page.locator('.saved', { hasText: 'Settings saved.' }).waitFor();
    assert.deepEqual(await b.actions(), [
      { cmd: 'save_settings', args: { settings: { api_url: 'https://other.example.com', libraries: ['/home/p/Games'], check_interval_secs: 45, auto_download: false } } },
    ]);
    await b.close();
  });

  test('settings: a refused save goes to the toast; library rows and their commands', async () => {
    const libs = [library(), library({ path: '/mnt/b', default: false, games: 0, free_bytes: null }), library({ path: '/mnt/c', default: false, available: false, games: 2 }), library({ path: '/mnt/d', default: false, available: false, answering: false, games: 0 })];
    const b = await page_with(snapshot({ libraries: libs }), { answers: { save_settings: { err: 'Enter the server address.' }, pick_folder: { ok: '/mnt/new' } } });
    await b.page.click('.nav-row:has-text("Settings")');
    assert.deepEqual(await b.page.locator('.library-row .meta').allInnerTexts(), ['1 game · 50.0 GB free', '0 games', 'Not found. Is its drive connected?', 'Not answering. Its games show once its drive answers.']);
    const remove_c = b.page.locator('.library-row:has-text("/mnt/c") button:has-text("Remove")');
    assert.equal(await remove_c.isDisabled(), true);
    assert.equal(await remove_c.getAttribute('title'), 'Uninstall its games first');
    // A library that holds games and whose drive isn't answering can be let go of.
    await b.emit(snapshot({ libraries: [...libs.slice(0, 3), { ...libs[3], games: 2 }] }));
    const remove_d = b.page.locator('.library-row:has-text("/mnt/d") button:has-text("Remove")');
    await until(async () => !(await remove_d.isDisabled()), 'Remove of the library that does not answer');
    assert.equal(await remove_d.getAttribute('title'), "Forget this library and its games here. Its drive isn't answering; their files on that drive are kept.");
    await b.page.click('.library-row:has-text("/mnt/b") button:has-text("Make default")');
    await b.page.click('button:has-text("Add a library…")');
    await b.page.fill('.settings-view input[type=text]', '');
    await b.page.locator('.settings-view input[type=text]').press('Enter');
    await b.page.locator('.toast', { hasText: 'Enter the server address.' }).waitFor();
    const acts = await b.actions();
    assert.deepEqual(acts.map((m) => [m.cmd, m.args]), [
      ['set_default_library', { path: '/mnt/b' }],
      ['pick_folder', {}],
      ['add_library', { path: '/mnt/new' }],
      ['save_settings', { settings: { api_url: '', libraries: ['/home/p/Games'], check_interval_secs: 60, auto_download: true } }],
    ]);
    await b.close();
  });

  test("settings: a library command's wait for its drive beside its library, with Cancel; a library being added", async () => {
    const libs = [library(), library({ path: '/mnt/usb', default: false, reading: true, games: 2 }), library({ path: '/mnt/share', default: false, available: false, answering: false, games: 0 })];
    const drive_waits = [
      { id: 11, library: '/mnt/usb', slug: null, command: 'set_default_library' },
      { id: 12, library: '/mnt/new', slug: null, command: 'add_library' },
      { id: 13, library: '/mnt/usb', slug: 'alpha', command: 'play' },
    ];
    const b = await page_with(snapshot({ libraries: libs, drive_waits }), { init: record_toasts, answers: { set_default_library: 'hold' } });
    await b.page.click('.nav-row:has-text("Settings")');
    const rows = () => b.page.locator('.library-row .library-text').evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.textContent)));
    assert.deepEqual(await rows(), [
      ['/home/p/Games', '1 game · 50.0 GB free'],
      ['/mnt/usb', '2 games · Waiting for its drive…', 'Waiting for the drive of /mnt/usb… Cancel'],
      ['/mnt/share', 'Not answering. Its games show once its drive answers.'],
      ['/mnt/new', 'Waiting for the drive of /mnt/new… Cancel'],
    ]);
    await b.page.click('.library-row:has-text("/mnt/share") button:has-text("Make default")');
    await b.page.click('.library-row:has-text("/mnt/new") button:has-text("Cancel")');
    await b.page.click('.library-row:has-text("/mnt/usb") button:has-text("Cancel")');
    await until(async () => (await b.actions()).length === 3, 'the two cancels');
    await b.release({ err: 'Cancelled.' });
    await b.emit(snapshot({ libraries: libs }));
    await until(async () => (await rows()).length === 3, 'the waits gone');
    assert.deepEqual((await rows())[1], ['/mnt/usb', '2 games · Waiting for its drive…']);
    await b.answer('remove_library', { err: 'Uninstall its games first.' });
    await b.page.click('.library-row:has-text("/mnt/share") button:has-text("Remove")');
    await until(async () => (await toasts_of(b)).texts.length > 0, 'the toast of the removal');
    assert.deepEqual((await toasts_of(b)).texts, ['Uninstall its games first.']);
    assert.deepEqual(await b.actions(), [
      { cmd: 'set_default_library', args: { path: '/mnt/share' } },
      { cmd: 'cancel', args: { wait: 12 } },
      { cmd: 'cancel', args: { wait: 11 } },
      { cmd: 'remove_library', args: { path: '/mnt/share' } },
    ]);
    await b.close();
  });

  test('the launcher block follows the update phase', async () => {
    const u = (over) => ({ phase: 'downloading', version: '0.2.0', notes: null, done_bytes: 2_000_000, total_bytes: null, error: null, checked_ms: null, ...over });
    const b = await page_with(snapshot({ launcher_update: u({}) }));
    await b.page.click('.nav-row:has-text("Settings")');
    assert.equal(await text_of(b, '.update-line'), 'Downloading version 0.2.0 (2.0 MB)…');
    await b.emit(snapshot({ launcher_update: u({ total_bytes: 3_000_000 }) }));
    assert.equal(await text_of(b, '.update-line'), 'Downloading version 0.2.0 (66%)…');
    await b.emit(snapshot({ launcher_update: u({ phase: 'failed' }) }));
    assert.equal(await text_of(b, '.update-line.failed'), "Couldn't check for updates.");
    assert.equal(await text_of(b, '.version-block .btn-quiet'), 'Check for updates');
    await b.emit(snapshot({ launcher_update: u({ phase: 'ready', notes: 'Faster.\nSmaller.' }) }));
    assert.equal(await text_of(b, '.notes'), 'Faster.\nSmaller.');
    assert.equal(await text_of(b, '.version-block .btn'), 'Restart to update');
    await b.close();
  });

  test('sign-in dialog: Escape sends cancel_sign_in and the dialog stays until the snapshot drops it', async () => {
    const sign_in = { code: 'WXYZ-1234', url: 'https://play.example.com/device' };
    const b = await page_with(snapshot({ sign_in }));
    const dialog = b.page.locator('dialog.sign-in-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.code').innerText(), 'WXYZ-1234');
    assert.equal(await dialog.getAttribute('aria-labelledby'), 'sign-in-title');
    await b.page.keyboard.press('Escape');
    await b.page.mouse.click(5, 5);
    assert.equal(await dialog.count(), 1);
    assert.equal(await dialog.evaluate((d) => d.open), true);
    await dialog.locator('button:has-text("Open the page again")').click();
    assert.deepEqual((await b.actions()).map((m) => [m.cmd, m.args]), [['cancel_sign_in', {}], ['open_url', { url: sign_in.url }]]);
    await b.emit(snapshot({ sign_in: null, message: { id: 4, text: 'Sign-in cancelled.' } }));
    assert.equal(await b.page.locator('dialog').count(), 0);
    await b.close();
  });
});
