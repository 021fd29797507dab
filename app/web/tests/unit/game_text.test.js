import { describe, expect, test } from 'vitest';
import { REMEMBERED, row_label, status_note } from '../../src/lib/game_text.js';
import { game_menu_items } from '../../src/lib/game_menu.js';

const game = (over = {}) => ({
  slug: 'alpha',
  status: 'up_to_date',
  installed_version: '1.0.0',
  latest_version: '1.0.0',
  install_dir: '/home/p/Games/games/alpha',
  library: '/home/p/Games',
  can_play: true,
  running: false,
  closing_since: null,
  progress: null,
  error: null,
  folder_missing: false,
  notice: null,
  ...over,
});
const wait = { id: 1, library: '/mnt/usb', slug: 'alpha', command: 'play' };

describe('status_note: the line under the actions while no job runs', () => {
  test.each([
    ['nothing to say', game(), [], { kind: 'none', lines: [] }],
    ['a remembered game', game({ remembered: true }), [], { kind: 'note', lines: [REMEMBERED] }],
    ['a remembered game says where it is before the notice', game({ remembered: true, notice: 'Joined beta.' }), [], { kind: 'note', lines: [REMEMBERED] }],
    ['remembered false, as an engine may send it', game({ remembered: false, notice: 'Joined beta.' }), [], { kind: 'note', lines: ['Joined beta.'] }],
    ['an error before where the game is', game({ remembered: true, status: 'error', error: 'boom' }), [], { kind: 'error', lines: ['boom'] }],
    ['a wait before all else', game({ remembered: true, status: 'error', error: 'boom' }), [wait], { kind: 'waiting', lines: ['Waiting for the drive of /mnt/usb…'] }],
    [
      'two libraries waited for',
      game(),
      [wait, { ...wait, id: 2, library: '/mnt/b' }],
      { kind: 'waiting', lines: ['Waiting for the drive of /mnt/usb…', 'Waiting for the drive of /mnt/b…'] },
    ],
  ])('%s', (_, g, waits, expected) => {
    expect(status_note(g, waits)).toEqual(expected);
  });

  test('the text is the one the player is told', () => {
    expect(REMEMBERED).toBe("On a drive that isn't answering yet.");
  });
});

describe('row_label of a game waiting for its drive', () => {
  const progress = { kind: 'install', phase: 'downloading', done_bytes: 1, total_bytes: 4, rate: 0 };
  test.each([
    ['an installed game', game(), { text: 'Waiting', accent: false }],
    ['a game not installed', game({ status: 'not_installed', installed_version: null }), { text: 'Waiting', accent: false }],
    ['a game with an update', game({ status: 'update_available', latest_version: '2.0' }), { text: 'Waiting', accent: false }],
    ['a running game says it is playing', game({ running: true }), { text: 'Playing', accent: false }],
    ['a game with a job shows the job', game({ progress }), { text: '25%', accent: true }],
  ])('%s', (_, g, expected) => {
    expect(row_label(g, true)).toEqual(expected);
  });

  test('a remembered game shows its version as an installed one does', () => {
    expect(row_label(game({ remembered: true }))).toEqual({ text: '1.0.0', accent: false });
  });
});

describe('the game menu while a command waits for the drive', () => {
  const act = new Proxy({}, { get: (_, name) => name });
  const shown = (items) => items.filter((i) => !i.separator).map((i) => [i.label, Boolean(i.disabled)]);

  test.each([
    [
      'an installed game: nothing that starts another job',
      game({ status: 'update_available', latest_version: '2.0' }),
      [['Update', true], ['Open folder', false], ['Verify files', true], ['Uninstall…', true]],
    ],
    ['a game not installed', game({ status: 'not_installed', installed_version: null, install_dir: null }), [['Install', true]]],
  ])('%s', (_, g, expected) => {
    expect(shown(game_menu_items(g, true, act, true))).toEqual(expected);
  });

  test('without a wait the menu is as before', () => {
    expect(shown(game_menu_items(game(), true, act))).toEqual([['Play', false], ['Open folder', false], ['Verify files', false], ['Uninstall…', false]]);
  });
});
