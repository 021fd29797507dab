import { beforeAll, beforeEach, expect, test } from 'vitest';

// The shell's bridge posts {cmd, args} to window.webkit.messageHandlers.playvane and answers with
// an envelope; this stands in for the shell so the real bridge module is used.
const sent = [];
let answer = { ok: null };
let cmd;

beforeAll(async () => {
  globalThis.window = {
    webkit: {
      messageHandlers: {
        playvane: {
          postMessage: async (message) => {
            sent.push(message);
            return typeof answer === 'function' ? answer(message) : answer;
          },
        },
      },
    },
  };
  cmd = await import('../../src/lib/commands.js');
});

beforeEach(() => {
  sent.length = 0;
  answer = { ok: null };
});

test.each([
  ['get_snapshot', [], 'get_snapshot', {}],
  ['refresh', [], 'refresh', {}],
  ['install', ['g'], 'install', { slug: 'g', library: null }],
  ['install', ['g', '/lib'], 'install', { slug: 'g', library: '/lib' }],
  ['update', ['g'], 'update', { slug: 'g' }],
  ['repair', ['g'], 'repair', { slug: 'g' }],
  ['download_again', ['g'], 'repair', { slug: 'g', downloadAgain: true }],
  ['cancel', ['g'], 'cancel', { slug: 'g' }],
  ['cancel_wait', [7], 'cancel', { wait: 7 }],
  ['uninstall', ['g', true], 'uninstall', { slug: 'g', deleteExtras: true }],
  ['uninstall_extras', ['g'], 'uninstall_extras', { slug: 'g' }],
  ['forget_game', ['g'], 'forget_game', { slug: 'g' }],
  ['add_library', ['/x'], 'add_library', { path: '/x' }],
  ['remove_library', ['/x'], 'remove_library', { path: '/x' }],
  ['set_default_library', ['/x'], 'set_default_library', { path: '/x' }],
  ['pick_folder', [], 'pick_folder', {}],
  ['pick_build_folder', [], 'pick_folder', {}],
  ['play', ['g'], 'play', { slug: 'g' }],
  ['check_launcher_update', [], 'check_launcher_update', {}],
  ['install_launcher_update', [], 'install_launcher_update', {}],
  ['close_game', ['g'], 'close_game', { slug: 'g' }],
  ['force_close_game', ['g'], 'force_close_game', { slug: 'g' }],
  ['open_folder', ['g'], 'open_folder', { slug: 'g' }],
  ['set_channel', ['g', 'beta'], 'set_channel', { slug: 'g', channel: 'beta' }],
  ['save_settings', [{ a: 1 }], 'save_settings', { settings: { a: 1 } }],
  ['sign_in', [], 'sign_in', {}],
  ['cancel_sign_in', [], 'cancel_sign_in', {}],
  ['open_url', ['https://x/account'], 'open_url', { url: 'https://x/account' }],
  ['sign_out', [], 'sign_out', {}],
  ['join_channel', ['g', 'beta'], 'join_channel', { slug: 'g', channel: 'beta' }],
  ['studio_request', ['GET', '/api/me'], 'studio_request', { method: 'GET', path: '/api/me', body: null, expose: false }],
  ['studio_request', ['POST', '/api/x', { a: 1 }, true], 'studio_request', { method: 'POST', path: '/api/x', body: { a: 1 }, expose: true }],
  ['launch_candidates', ['/b'], 'launch_candidates', { dir: '/b' }],
  ['publish_build', ['g', '/b', '1.0', 'main'], 'publish_build', { game: 'g', dir: '/b', version: '1.0', channel: 'main', launch: null }],
  ['cancel_publish', [], 'cancel_publish', {}],
  ['clear_publish', [], 'clear_publish', {}],
])('%s(%j) sends %s with %j', async (name, args, command, object) => {
  await cmd[name](...args);
  expect(sent).toEqual([{ cmd: command, args: object }]);
});

test('a reply resolves with its value and an error rejects with the bare text', async () => {
  answer = { ok: ['saves/a.sav'] };
  await expect(cmd.uninstall_extras('g')).resolves.toEqual(['saves/a.sav']);
  answer = { err: 'Already working on this game.' };
  await expect(cmd.update('g')).rejects.toBe('Already working on this game.');
});

test('subscribe_snapshot hands each event payload to the handler', async () => {
  const got = [];
  await cmd.subscribe_snapshot((s) => got.push(s));
  const listen = sent.find((m) => m.cmd === 'event|listen');
  expect(listen.args.event).toBe('snapshot');
  window.__playvane_event('snapshot', [listen.args.handler], { games: [] });
  expect(got).toEqual([{ games: [] }]);
});
