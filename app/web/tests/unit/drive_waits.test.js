import { describe, expect, test } from 'vitest';
import { game_waits, is_cancelled, library_waits, read_waits, wait_lines, wait_text } from '../../src/lib/drive_waits.js';

const play = { id: 1, library: '/mnt/usb', slug: 'alpha', command: 'play' };
const channel = { id: 2, library: '/mnt/usb', slug: 'alpha', command: 'set_channel' };
const install = { id: 3, library: '/mnt/share', slug: 'beta', command: 'install' };
const remove = { id: 4, library: '/mnt/usb', slug: null, command: 'remove_library' };
const add = { id: 5, library: '/mnt/new', slug: null, command: 'add_library' };

describe('read_waits', () => {
  test.each([
    ['an older engine sends none', {}, []],
    ['no snapshot yet', null, []],
    ['not a list', { drive_waits: { id: 1 } }, []],
    ['the list as it is', { drive_waits: [play, remove] }, [play, remove]],
    ['an entry without an id or a library is left out', { drive_waits: [null, { library: '/x', slug: null }, { id: 9, slug: 'a' }, install] }, [install]],
  ])('%s', (_, snapshot, expected) => {
    expect(read_waits(snapshot)).toEqual(expected);
  });
});

test('a game shows one line for each library its commands wait for', () => {
  const waits = [play, channel, install, remove];
  expect(game_waits(waits, 'alpha')).toEqual([play, channel]);
  expect(wait_lines(game_waits(waits, 'alpha'))).toEqual(['Waiting for the drive of /mnt/usb…']);
  expect(wait_lines(game_waits(waits, 'beta'))).toEqual(['Waiting for the drive of /mnt/share…']);
  expect(game_waits(waits, 'gamma')).toEqual([]);
  expect(wait_text(remove)).toBe('Waiting for the drive of /mnt/usb…');
});

test("the library commands' waits by library; a library being added is a row of its own", () => {
  const { by_path, unlisted } = library_waits([play, remove, add, install], [{ path: '/home/p/Games' }, { path: '/mnt/usb' }]);
  expect([...by_path]).toEqual([['/mnt/usb', [remove]], ['/mnt/new', [add]]]);
  expect(unlisted).toEqual(['/mnt/new']);
});

test.each([
  ['Cancelled.', true],
  ['cancelled.', false],
  ['Cancelled. The drive answered.', false],
  ["The library at /mnt/usb isn't there.", false],
])('%j is a cancelled wait: %s', (text, expected) => {
  expect(is_cancelled(text)).toBe(expected);
});
