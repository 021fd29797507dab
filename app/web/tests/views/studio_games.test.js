// The studio's games tab, a game's page, the publish panel and the two dialogs, in the built page
// with a scripted native side whose studio_request answers by method and path.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { NATIVE_WAIT_MS, open_page, route_studio, snapshot, start_browser, stop_browser, until } from './harness.js';
import { access_label } from '../../src/lib/studio.js';
import { native_missing, open_chain, open_native_page, start_native, stop_all } from './native_bridge.js';

const ME = { user: { email: 'ada@example.com', name: 'Ada', platform_admin: false }, studios: [{ slug: 'north', name: 'Northwind' }] };

const stable = { name: 'stable', version: '1.1', protected: true, access: 'public' };
const beta = { name: 'beta', version: '1.0', protected: false, access: 'open' };
const alpha = { name: 'alpha', version: '1.0', protected: false, access: 'restricted' };
const ashfall = { slug: 'ashfall', name: 'Ashfall', visibility: 'public', channels: [beta, stable, alpha] };
const VERSIONS = {
  versions: [
    { version: '1.1', total_size: 2_500_000, created_at: '2024-05-02T10:00:00Z' },
    { version: '1.0', total_size: 999, created_at: '2024-05-01T10:00:00Z' },
  ],
};

const detail = (role, games = [ashfall]) => ({ slug: 'north', name: 'Northwind', your_role: role, games, members: [] });

const signed_in = (over) => snapshot({ account: { email: 'ada@example.com', name: 'Ada' }, ...over });

const record = (over) => ({
  game: 'ashfall', version: '1.2', channel: 'beta', phase: 'scanning', files: 3, bytes: 100, unique_chunks: 10,
  to_upload: 0, uploaded: 0, uploaded_bytes: 0, seconds: 0, error: null, ...over,
});

let browser;
let site;

async function studio_page(role, { games, versions = VERSIONS, publish = null, answers = {} } = {}) {
  const initial = signed_in({ publish });
  const b = await open_page(browser, site.url, { initial, answers: { studio_request: { ok: ME }, ...answers } });
  await b.page.locator('.nav-row', { hasText: 'Studio' }).waitFor();
  await b.page.evaluate(route_studio, {
    'GET /api/me': { ok: ME },
    'GET /api/studios/north': { ok: detail(role, games) },
    'GET /api/games/ashfall/versions': { ok: versions },
  });
  b.route = (key, answer) => b.page.evaluate(([k, a]) => (window.__routes[k] = a), [key, answer]);
  // The studio calls sent, without the account lookups: [method, path, body, expose].
  b.calls = async () =>
    (await b.sent())
      .filter((m) => m.cmd === 'studio_request' && m.args.path !== '/api/me')
      .map((m) => [m.args.method, m.args.path, m.args.body, m.args.expose]);
  b.clear_sent = () => b.page.evaluate(() => (window.__native.sent.length = 0));
  await b.page.click('.nav-row:has-text("Studio")');
  await b.page.locator('.studio-games').waitFor();
  return b;
}

// The text of the elements that describe the element at `locator` (its hint).
const description = (locator) =>
  locator.evaluate((e) =>
    (e.getAttribute('aria-describedby') ?? '')
      .split(/\s+/)
      .filter(Boolean)
      .map((id) => document.getElementById(id)?.textContent ?? '')
      .join(' '),
  );

// Each row's cells as texts; a cell holding a select gives its value.
const cells = (b, selector) =>
  b.page
    .locator(`${selector} tbody tr`)
    .evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.querySelector('select')?.value ?? c.innerText.trim())));

describe('studio games', () => {
  before(async () => ({ site, browser } = await start_browser()));
  after(async () => {
    await stop_browser({ site, browser });
    browser = null;
    site = null;
  });

  test('owner: the games list, a game page with its controls, and each change sent and followed by a reload', async () => {
    const marked = { slug: 'mark', name: '<b>Bold</b> game', visibility: 'private', channels: [] };
    const b = await studio_page('owner', { games: [ashfall, marked] });
    assert.equal(await b.page.locator('.top-bar').innerText(), '2 games\nNew game');
    assert.deepEqual(await cells(b, '.studio-games'), [
      ['Ashfall', 'Public', 'stable 1.1alpha 1.0beta 1.0', 'Open'],
      ['<b>Bold</b> game', 'Private', 'Nothing published', 'Open'],
    ]);
    assert.equal(await b.page.locator('.studio-games td b').count(), 0);

    await b.page.click('.game-row:has-text("Ashfall") td:first-child');
    const page = b.page.locator('.studio-game');
    await page.locator('.versions').waitFor();
    assert.equal(await page.locator('h2').innerText(), 'Ashfall');
    assert.equal(await page.locator('select[aria-label=Visibility]').inputValue(), 'public');
    assert.equal(await page.locator('.lede').innerText(), 'Public: branches open to everyone are on the CDN.');
    assert.equal(await page.locator('.publish-panel').count(), 0);
    const branches = await page.locator('.branches tbody tr').evaluateAll((rows) =>
      rows.map((r) => [
        r.cells[0].innerText,
        r.cells[1].querySelector('select')?.value ?? r.cells[1].innerText,
        r.cells[2].querySelector('select').value,
        r.cells[3].querySelector('input').checked,
      ]),
    );
    assert.deepEqual(branches, [['stable', '1.1', 'public', true], ['alpha', '1.0', 'restricted', false], ['beta', '1.0', 'open', false]]);
    assert.deepEqual(await page.locator('select[aria-label="Who can play beta"] option').allInnerTexts(), ['Everyone', 'Anyone who joins', 'Studio and invited players']);
    const versions = await cells(b, '.studio-game .versions');
    assert.deepEqual(versions.map((r) => r.slice(0, 2)), [['1.1', '2.5 MB'], ['1.0', '999 bytes']]);
    assert.match(versions[0][2], /2/);

    // Each change, then the detail reloads; a refused one shows its text and the select goes back.
    await b.clear_sent();
    await b.route('PUT /api/games/ashfall/channels/beta', { ok: {} });
    await b.route('PATCH /api/games/ashfall/channels/alpha', { ok: {} });
    await b.route('PATCH /api/games/ashfall/channels/stable', { ok: {} });
    await b.route('PATCH /api/games/ashfall', { err: 'Some versions aren\'t on the public CDN yet. (409 Conflict)' });
    await page.locator('select[aria-label="Version on beta"]').selectOption('1.1');
    await page.locator('select[aria-label="Who can play alpha"]').selectOption('open');
    await page.locator('tr:has-text("stable") input[type=checkbox]').click();
    await page.locator('select[aria-label=Visibility]').selectOption('private');
    await b.page.locator('.toast', { hasText: "Some versions aren't on the public CDN yet. (409 Conflict)" }).waitFor();
    await until(async () => (await b.calls()).length >= 12, 'the reloads');
    const calls = await b.calls();
    const changes = calls.filter((c) => c[0] !== 'GET');
    assert.deepEqual(changes, [
      ['PUT', '/api/games/ashfall/channels/beta', { version: '1.1' }, true],
      ['PATCH', '/api/games/ashfall/channels/alpha', { access: 'open' }, true],
      ['PATCH', '/api/games/ashfall/channels/stable', { protected: false }, false],
      ['PATCH', '/api/games/ashfall', { visibility: 'private' }, true],
    ]);
    // One detail reload per change, each bringing a version-list reload with it.
    assert.equal(calls.filter((c) => c[1] === '/api/studios/north').length, 4);
    assert.equal(calls.filter((c) => c[1] === '/api/games/ashfall/versions').length, 4);
    await until(async () => (await page.locator('select[aria-label=Visibility]').inputValue()) === 'public', 'the select back on public');
    assert.equal(await page.locator('tr:has-text("stable") input[type=checkbox]').isChecked(), true);

    await b.page.click('.link:has-text("All games")');
    assert.equal(await b.page.locator('.studio-games table').count(), 1);
    assert.deepEqual(b.errors, []);
    await b.close();
  });

  test('developer: no managing controls, version selects only on unprotected branches with two versions; "stable (new)" refused', async () => {
    const none = await studio_page('developer', { games: [] });
    assert.equal(await none.page.locator('.top-bar').innerText(), '0 games');
    assert.equal(await none.page.locator('.studio-games .empty').innerText(), 'No games yet. An owner or admin can create one.');
    await none.close();
    const blank = { slug: 'blank', name: 'Blank', visibility: 'public', channels: [] };
    const b = await studio_page('developer', { games: [{ ...ashfall, visibility: 'private' }, blank] });
    await b.route('GET /api/games/blank/versions', { ok: { versions: [] } });
    await b.page.click('.game-row .link');
    const page = b.page.locator('.studio-game');
    await page.locator('.versions').waitFor();
    assert.equal(await page.locator('.head').innerText(), 'Ashfall\nPrivate\nPublish a build');
    assert.equal(await page.locator('.head select').count(), 0);
    assert.deepEqual(await cells(b, '.studio-game .branches'), [
      ['stable', '1.1', 'Everyone', 'Admins only'],
      ['alpha', '1.0', 'Studio and invited players', 'Developers'],
      ['beta', '1.0', 'Anyone who joins', 'Developers'],
    ]);
    assert.deepEqual(await page.locator('.branches select').evaluateAll((s) => s.map((e) => e.getAttribute('aria-label'))), ['Version on alpha', 'Version on beta']);
    assert.equal(await page.locator('.branches input').count(), 0);
    assert.match(await page.locator('.branches + .hint').innerText(), /private/);
    assert.notEqual(await page.locator('.lede').innerText(), 'Public: branches open to everyone are on the CDN.');

    // A game without branches: the dialog offers "stable (new)", protected for a developer.
    await b.page.click('.link:has-text("All games")');
    await b.page.click('.game-row:has-text("Blank") .link');
    await page.locator('h2', { hasText: 'Blank' }).waitFor();
    assert.equal(await page.locator('p.muted', { hasText: 'Nothing published yet.' }).innerText(), 'Nothing published yet. Publish a build to create the first branch.');
    assert.equal(await page.locator('p.muted', { hasText: 'No versions' }).innerText(), 'No versions yet.');
    await b.page.click('.btn:has-text("Publish a build")');
    const dialog = b.page.locator('dialog.modal-dialog');
    assert.equal(await dialog.locator('select').first().inputValue(), 'stable');
    assert.deepEqual(await dialog.locator('select option').allInnerTexts(), ['stable (new)', 'New branch…']);
    assert.equal(await dialog.locator('.form-error').innerText(), 'stable is protected. Only owners and admins can publish to it; pick another branch.');
    await dialog.locator('input[aria-label="Build folder"]').fill('/b');
    await dialog.locator('input[aria-label="Build folder"]').press('Enter');
    await dialog.locator('input[placeholder="1.2.0"]').fill('1');
    assert.equal(await dialog.locator('button[type=submit]').isDisabled(), true);
    await b.close();
  });

  test('the publish panel follows the record; a finished publish reloads once', async () => {
    const b = await studio_page('owner', { publish: record({ game: 'other', phase: 'uploading', to_upload: 4 }) });
    await b.page.click('.game-row .link');
    const page = b.page.locator('.studio-game');
    await page.locator('.versions').waitFor();
    // Another game's running publish: no panel, but no second publish either.
    assert.equal(await page.locator('.publish-panel').count(), 0);
    assert.equal(await page.locator('.btn:has-text("Publish a build")').isDisabled(), true);

    const panel = page.locator('.publish-panel');
    const shows = async (title, status, link) => {
      await panel.locator('.status', { hasText: status }).waitFor();
      assert.equal(await panel.locator('.label-line').innerText(), `${title}\n${link}`);
      assert.equal(await panel.locator('.status').innerText(), status);
    };
    await b.emit(signed_in({ publish: record() }));
    await shows('Publishing 1.2 to beta', 'Reading the build and working out what changed…', 'Cancel');
    await b.emit(signed_in({ publish: record({ phase: 'uploading' }) }));
    await shows('Publishing 1.2 to beta', 'Nothing new to upload.', 'Cancel');
    assert.equal(await panel.locator('.bar').count(), 0);
    await b.emit(signed_in({ publish: record({ phase: 'uploading', to_upload: 4, uploaded: 1, uploaded_bytes: 1536 }) }));
    await shows('Publishing 1.2 to beta', 'Uploading 1 of 4 new pieces (1.5 KB)', 'Cancel');
    assert.equal(await panel.locator('[role=progressbar]').getAttribute('aria-valuenow'), '25');
    await panel.locator('.link:has-text("Cancel")').click();
    await until(async () => (await b.actions()).some((m) => m.cmd === 'cancel_publish'), 'cancel_publish');
    await b.emit(signed_in({ publish: record({ phase: 'committing', to_upload: 4, uploaded: 4 }) }));
    await shows('Publishing 1.2 to beta', 'Making it live…', 'Cancel');

    await b.clear_sent();
    const done = record({ phase: 'done', to_upload: 3, unique_chunks: 10, uploaded_bytes: 2_000_000, seconds: 12.34 });
    await b.emit(signed_in({ publish: done }));
    await shows('Published 1.2 to beta', '3 of 10 pieces were new (2.0 MB uploaded) in 12.3 s.', 'Dismiss');
    assert.equal(await page.locator('.btn:has-text("Publish a build")').isDisabled(), false);
    await b.emit(signed_in({ publish: done, checking: true }));
    await until(async () => (await b.calls()).length >= 3, 'the reloads');
    await new Promise((r) => setTimeout(r, 150));
    // Once for the pair: the versions, the detail, and the versions again with the new detail.
    assert.deepEqual((await b.calls()).map((c) => c[1]).sort(), ['/api/games/ashfall/versions', '/api/games/ashfall/versions', '/api/studios/north']);
    await panel.locator('.link:has-text("Dismiss")').click();

    await b.emit(signed_in({ publish: record({ phase: 'failed' }) }));
    await shows('Publishing failed', 'Publishing failed.', 'Dismiss');
    assert.equal(await b.page.locator('.publish-panel.failed').count(), 1);
    await b.emit(signed_in({ publish: record({ phase: 'failed', error: 'Publishing was cancelled.' }) }));
    await shows('Publishing failed', 'Publishing was cancelled.', 'Dismiss');
    // The service's texts are shown as text, never as markup.
    await b.emit(signed_in({ publish: record({ phase: 'failed', error: '<img src=x onerror=alert(1)> refused' }) }));
    await shows('Publishing failed', '<img src=x onerror=alert(1)> refused', 'Dismiss');
    assert.equal(await panel.locator('img').count(), 0);
    await b.emit(signed_in({ publish: null }));
    await until(async () => (await panel.count()) === 0, 'the panel gone');
    assert.deepEqual((await b.actions()).map((m) => m.cmd), ['clear_publish']);
    await b.close();
  });

  test('publish dialog: branch choice and its rules, folder and launch file, refusal and success', async () => {
    const answers = { launch_candidates: { ok: ['run.sh', 'bin/game.x86_64'] }, pick_folder: { ok: ' /home/ada/empty ' } };
    const b = await studio_page('developer', { answers });
    await b.page.click('.game-row .link');
    await b.page.click('.btn:has-text("Publish a build")');
    const dialog = b.page.locator('dialog.modal-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').innerText(), 'Publish a build of Ashfall');
    const select = dialog.locator('.field:has-text("Branch") select');
    const submit = dialog.locator('button[type=submit]');
    assert.equal(await select.inputValue(), 'beta');
    assert.deepEqual(await select.locator('option').allInnerTexts(), ['beta (now 1.0)', 'stable (now 1.1)', 'alpha (now 1.0)', 'New branch…']);
    assert.equal(await description(dialog.getByLabel('Version', { exact: true })), 'beta is on 1.0 now. Each version number can only be used once per game.');
    assert.equal(await submit.innerText(), 'Publish to beta');
    assert.equal(await submit.isDisabled(), true);

    // The protected branch is refused to a developer; a new "rc" is not, a new "stable" would be.
    await select.selectOption('stable');
    assert.equal(await dialog.locator('.branch-note.form-error').innerText(), 'stable is protected. Only owners and admins can publish to it; pick another branch.');
    await select.selectOption('__new__');
    assert.equal(await submit.innerText(), 'Publish to branch');
    assert.equal(await description(dialog.getByLabel('Version', { exact: true })), 'This branch has no builds yet. Each version number can only be used once per game.');
    await dialog.locator('input[aria-label="New branch name"]').fill(' rc ');
    assert.equal(await dialog.locator('.branch-note').count(), 0);
    assert.equal(await submit.innerText(), 'Publish to rc');

    // The folder is set on Enter: candidates asked, the first preselected.
    const folder = dialog.locator('input[aria-label="Build folder"]');
    await folder.fill('  /home/ada/build  ');
    assert.equal(await dialog.locator('.field:has-text("File to launch") input').getAttribute('placeholder'), 'Game.exe');
    await folder.press('Enter');
    const launch = dialog.locator('.field:has-text("File to launch") select');
    await launch.waitFor();
    assert.equal(await folder.inputValue(), '/home/ada/build');
    assert.equal(await launch.inputValue(), 'run.sh');
    assert.deepEqual(await launch.locator('option').allInnerTexts(), ['run.sh', 'bin/game.x86_64', 'None (players open the folder instead)']);
    await launch.selectOption('');
    await dialog.locator('input[placeholder="1.2.0"]').fill('1.2');
    assert.equal(await submit.isDisabled(), false);

    // Refused: the text in the error line, the dialog stays; then a success closes it.
    await b.answer('publish_build', { err: 'A build is already being published.' });
    await submit.click();
    assert.equal(await dialog.locator('[role=alert]').innerText(), 'A build is already being published.');
    await b.answer('publish_build', { ok: null });
    await submit.click();
    await until(async () => (await b.page.locator('dialog').count()) === 0, 'the dialog closed');

    // Blank folder: no candidates asked; "Choose…" sets the trimmed path.
    await b.page.click('.btn:has-text("Publish a build")');
    await b.answer('launch_candidates', { ok: [] });
    await folder.fill('   ');
    await folder.press('Enter');
    await dialog.locator('button:has-text("Choose…")').click();
    await until(async () => (await folder.inputValue()) === '/home/ada/empty', 'the chosen folder');
    await b.page.keyboard.press('Escape');
    await until(async () => (await b.page.locator('dialog').count()) === 0, 'the dialog closed');

    assert.deepEqual((await b.actions()).map((m) => [m.cmd, m.args]), [
      ['launch_candidates', { dir: '/home/ada/build' }],
      ['publish_build', { game: 'ashfall', dir: '/home/ada/build', version: '1.2', channel: 'rc', launch: null }],
      ['publish_build', { game: 'ashfall', dir: '/home/ada/build', version: '1.2', channel: 'rc', launch: null }],
      ['pick_folder', {}],
      ['launch_candidates', { dir: '/home/ada/empty' }],
    ]);
    await b.close();
  });

  test('new game: the short name follows the name until edited; a refusal stays in the dialog; success opens the game', async () => {
    const b = await studio_page('admin', { games: [] });
    assert.equal(await b.page.locator('.studio-games .empty').innerText(), 'No games yet. Create one to publish your first build.');
    await b.page.click('.btn:has-text("New game")');
    const dialog = b.page.locator('dialog.modal-dialog');
    const name = dialog.locator('input[placeholder=Ashfall]');
    const short = dialog.locator('input[placeholder=ashfall]');
    const create = dialog.locator('button[type=submit]');
    assert.equal(await dialog.locator('h2').innerText(), 'New game');
    assert.equal(await create.isDisabled(), true);
    await name.fill('Ashfall Remastered');
    assert.equal(await short.inputValue(), 'ashfall-remastered');
    await short.fill('ashfall');
    await name.fill('Ashfall Again');
    assert.equal(await short.inputValue(), 'ashfall');
    await dialog.locator('input[type=checkbox]').check();
    await b.route('POST /api/studios/north/games', { err: 'A game with that short name already exists.' });
    await create.click();
    assert.equal(await dialog.locator('[role=alert]').innerText(), 'A game with that short name already exists.');
    await b.page.keyboard.press('Escape');
    await b.page.click('.btn:has-text("New game")');
    assert.equal(await name.inputValue(), '');
    assert.equal(await short.inputValue(), '');
    assert.equal(await dialog.locator('input[type=checkbox]').isChecked(), false);

    await name.fill('Ashfall');
    await b.route('POST /api/studios/north/games', { ok: { slug: 'ashfall' } });
    await b.route('GET /api/studios/north', { ok: detail('admin') });
    await create.click();
    await b.page.locator('.studio-game h2', { hasText: 'Ashfall' }).waitFor();
    const posts = (await b.calls()).filter((c) => c[0] === 'POST');
    assert.deepEqual(posts, [
      ['POST', '/api/studios/north/games', { slug: 'ashfall', name: 'Ashfall Again', visibility: 'private' }, false],
      ['POST', '/api/studios/north/games', { slug: 'ashfall', name: 'Ashfall', visibility: 'public' }, false],
    ]);
    await b.close();
  });
});

// The same pages over the program's real commands and engine (page-bridge) and the fake service.
const missing = native_missing();

// A build folder with a launch script, and `noise` bytes of random data when asked.
function write_build(noise = 0) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'playvane-build-'));
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.writeFileSync(path.join(dir, 'bin/run.sh'), '#!/bin/sh\necho hi\n', { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'readme.txt'), `built at ${Date.now()}\n`.repeat(500));
  if (noise > 0) fs.writeFileSync(path.join(dir, 'data.bin'), crypto.randomBytes(noise));
  return dir;
}

async function open_studio_game(b, name) {
  await b.page.locator('.nav-row', { hasText: 'Studio' }).waitFor({ timeout: NATIVE_WAIT_MS });
  await b.page.click('.nav-row:has-text("Studio")');
  await b.page.click(`.game-row:has-text("${name}") .link`, { timeout: NATIVE_WAIT_MS });
  await b.page.locator('.studio-game h2', { hasText: name }).waitFor();
}

// Publishes `dir` from the dialog; resolves once the dialog has closed.
async function publish_from_dialog(b, dir, version, { branch, new_branch } = {}) {
  await b.page.click('.btn:has-text("Publish a build")');
  const dialog = b.page.locator('dialog.modal-dialog');
  const folder = dialog.locator('input[aria-label="Build folder"]');
  await folder.fill(dir);
  await folder.press('Enter');
  await until(async () => (await dialog.getByRole('combobox', { name: 'File to launch' }).count()) === 1, 'the launch candidates');
  assert.equal(await dialog.getByRole('combobox', { name: 'File to launch' }).inputValue(), 'bin/run.sh');
  await dialog.locator('input[placeholder="1.2.0"]').fill(version);
  if (branch) await dialog.getByRole('combobox', { name: 'Branch' }).selectOption(branch);
  if (new_branch) await dialog.locator('input[aria-label="New branch name"]').fill(new_branch);
  await dialog.locator('button[type=submit]').click();
  await until(async () => (await b.page.locator('dialog').count()) === 0, 'the dialog closed');
}

const panel_title_is = (b, title, ms = NATIVE_WAIT_MS) =>
  b.page.locator('.publish-panel strong', { hasText: title }).waitFor({ timeout: ms });

describe('studio games over the real commands and service', { skip: missing ?? false }, () => {
  const builds = [];
  before(async () => ({ site, browser } = await start_browser()));
  after(async () => {
    await stop_all();
    await stop_browser({ site, browser });
    for (const dir of builds) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('owner: a refused and a new game, two real publishes, then moving, hiding and opening branches', async (t) => {
    const { b } = await open_chain(t, browser, site.url, { service: { demoStudio: true }, role: 'owner' });
    await b.page.locator('.nav-row', { hasText: 'Studio' }).waitFor({ timeout: NATIVE_WAIT_MS });
    await b.page.click('.nav-row:has-text("Studio")');
    await b.page.click('.btn:has-text("New game")');
    const dialog = b.page.locator('dialog.modal-dialog');
    await dialog.locator('input[placeholder=Ashfall]').fill('My Game');
    await dialog.locator('button[type=submit]').click();
    assert.match(await dialog.locator('[role=alert]').innerText(), /\(409 Conflict\)$/);
    await dialog.locator('input[placeholder=Ashfall]').fill('Ashfall');
    await dialog.locator('button[type=submit]').click();
    await b.page.locator('.studio-game h2', { hasText: 'Ashfall' }).waitFor();
    const page = b.page.locator('.studio-game');

    const first = write_build();
    builds.push(first);
    await publish_from_dialog(b, first, '1.0');
    await panel_title_is(b, 'Published 1.0 to stable');
    const done = b.snapshot().publish;
    assert.equal(done.phase, 'done');
    assert.ok(done.to_upload > 0 && done.uploaded === done.to_upload, JSON.stringify(done));
    assert.match(await page.locator('.publish-panel .status').innerText(), new RegExp(`^${done.to_upload} of ${done.unique_chunks} pieces were new \\(.+ uploaded\\) in \\d+\\.\\d s\\.$`));
    await page.locator('.versions tbody tr').first().waitFor();
    assert.deepEqual((await cells(b, '.studio-game .branches')).map((r) => r.slice(0, 2)), [['stable', '1.0']]);

    // Private, then a second build, which the branch (the dialog's first) takes.
    await page.locator('select[aria-label=Visibility]').selectOption('private');
    await page.locator('.lede', { hasText: 'Private' }).waitFor();
    await page.locator('.publish-panel .link:has-text("Dismiss")').click();
    await until(async () => (await page.locator('.publish-panel').count()) === 0, 'the panel dismissed');
    await publish_from_dialog(b, first, '1.1');
    await panel_title_is(b, 'Published 1.1 to stable');
    await until(async () => (await page.locator('.versions tbody tr').count()) === 2, 'two versions');
    assert.deepEqual((await cells(b, '.studio-game .versions')).map((r) => r[0]), ['1.1', '1.0']);

    // Public again (1.1 goes to the public content host on the way), stable back to 1.0, open
    // to anyone who joins, and not for admins only any more.
    await page.locator('select[aria-label=Visibility]').selectOption('public');
    await page.locator('.lede', { hasText: 'Public' }).waitFor({ timeout: NATIVE_WAIT_MS });
    await page.locator('select[aria-label="Version on stable"]').selectOption('1.0');
    await until(async () => (await cells(b, '.studio-game .branches'))[0][1] === '1.0', 'stable on 1.0');
    await page.locator('select[aria-label="Who can play stable"]').selectOption('open');
    await until(async () => (await cells(b, '.studio-game .branches'))[0][2] === 'open', 'stable open');
    await page.locator('.branches input[type=checkbox]').click();
    await until(async () => !(await page.locator('.branches input[type=checkbox]').isChecked()), 'stable unprotected');
    await b.page.reload();
    await open_studio_game(b, 'Ashfall');
    await until(async () => (await page.locator('.branches tbody tr').count()) === 1, 'the branch');
    assert.deepEqual(await cells(b, '.studio-game .branches'), [['stable', '1.0', 'open', 'Admins only']]);
    assert.equal(await page.locator('.branches input[type=checkbox]').isChecked(), false);
    assert.equal(await page.locator('select[aria-label=Visibility]').inputValue(), 'public');
    // The reloaded page shows the launcher's last message, not an error.
    const toast = await b.page.locator('.toast').allInnerTexts();
    assert.ok(toast.every((x) => /^(Published ashfall 1\.1 to stable\.|Copying ashfall 1\.1 to the public CDN…)$/.test(x)), String(toast));
    assert.deepEqual(b.errors, []);
  });

  test('a running publish cancelled from the panel ends as failed and can be dismissed', async (t) => {
    const { b } = await open_chain(t, browser, site.url, { service: { demoStudio: true }, role: 'owner' });
    const big = write_build(48 * 1024 * 1024);
    builds.push(big);
    await open_studio_game(b, 'My Game');
    await publish_from_dialog(b, big, '2.0');
    const panel = b.page.locator('.publish-panel');
    await panel.locator('.link:has-text("Cancel")').click();
    await panel_title_is(b, 'Publishing failed', 60_000);
    assert.equal(await b.page.locator('.publish-panel.failed').count(), 1);
    assert.match(await panel.locator('.status').innerText(), /Publishing was cancelled\./);
    assert.equal(await b.page.locator('.studio-game .branches').count(), 0);
    await panel.locator('.link:has-text("Dismiss")').click();
    await until(async () => (await panel.count()) === 0, 'the panel dismissed');
    assert.equal(b.snapshot().publish, null);
  });

  test('what each role sees on a game page; a refusal is a toast and the page follows the service', async (t) => {
    // demoTeam: the studio also has an admin (and a tester, whose page differs from the developer's
    // only by the missing "Publish a build", which the scripted tests cover).
    const { service, b } = await open_chain(t, browser, site.url, { service: { demoTeam: true }, role: 'developer' });
    // The developer cannot start "stable" but may start "rc".
    await open_studio_game(b, 'My Game');
    await b.page.click('.btn:has-text("Publish a build")');
    const dialog = b.page.locator('dialog.modal-dialog');
    assert.equal(await dialog.getByRole('combobox', { name: 'Branch' }).inputValue(), 'stable');
    assert.equal(await dialog.locator('.branch-note.form-error').innerText(), 'stable is protected. Only owners and admins can publish to it; pick another branch.');
    await b.page.keyboard.press('Escape');
    const build = write_build();
    builds.push(build);
    await publish_from_dialog(b, build, '0.1', { branch: '__new__', new_branch: 'rc' });
    await panel_title_is(b, 'Published 0.1 to rc');

    const seen = {};
    for (const role of ['owner', 'admin', 'developer']) {
      let rb = b;
      if (role !== 'developer') {
        const native = await start_native({ api: service.url, token: service.tokens[role] });
        const page_of_role = await open_native_page(browser, site.url, native);
        t.after(async () => {
          await page_of_role.close();
          await native.stop();
        });
        rb = page_of_role;
      }
      if (rb !== b) await open_studio_game(rb, 'My Game');
      await until(async () => (await rb.page.locator('.branches tbody tr').count()) === 1, 'the rc branch');
      const page = rb.page.locator('.studio-game');
      seen[role] = {
        visibility: (await page.locator('select[aria-label=Visibility]').count()) === 1,
        publish: (await page.locator('.btn:has-text("Publish a build")').count()) === 1,
        row: await cells(rb, '.studio-game .branches').then((r) => r[0]),
        admins_box: (await page.locator('.branches input[type=checkbox]').count()) === 1,
      };
      await rb.page.click('.link:has-text("All games")');
      seen[role].new_game = (await rb.page.locator('.btn:has-text("New game")').count()) === 1;
      if (role === 'admin') seen.admin_page = rb;
    }
    // Managers get selects and the check box (its cell reads "Admins only"); the others the texts.
    const access = seen.owner.row[2];
    const row = (who_can_play, publishing) => ['rc', '0.1', who_can_play, publishing];
    const manager = { visibility: true, publish: true, row: row(access, 'Admins only'), admins_box: true, new_game: true };
    assert.deepEqual(seen.owner, manager);
    assert.deepEqual(seen.admin, manager);
    assert.deepEqual(seen.developer, { visibility: false, publish: true, row: row(access_label(access), 'Developers'), admins_box: false, new_game: false });

    // The admin becomes a developer behind the page's back: the change is refused with the
    // service's text, and the reload shows the page as a developer sees it.
    const admin = seen.admin_page;
    await open_studio_game(admin, 'My Game');
    const res = await fetch(`${service.url}/api/studios/demo-studio/members`, {
      method: 'PATCH',
      headers: { authorization: `Bearer ${service.tokens.owner}`, 'content-type': 'application/json' },
      body: JSON.stringify({ email: service.accounts.admin.email, role: 'developer' }),
    });
    assert.equal(res.status, 200);
    await admin.page.locator('select[aria-label="Who can play rc"]').selectOption(access === 'open' ? 'restricted' : 'open');
    await admin.page.locator('.toast', { hasText: 'Only owners and admins can manage games.' }).waitFor();
    await until(async () => (await admin.page.locator('.branches select[aria-label^="Who can play"]').count()) === 0, 'the developer view');
    assert.deepEqual((await cells(admin, '.studio-game .branches'))[0], row(access_label(access), 'Developers'));
  });
});
