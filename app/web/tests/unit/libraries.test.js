import { describe, expect, test } from 'vitest';
import {
  choice_meta,
  first_choice,
  fits,
  game_drive_silent,
  library_meta,
  read_extras,
  remove_offer,
  uninstall_deletes_extras,
} from '../../src/lib/libraries.js';

const reason = "The record of this game's files is damaged, so every file in its folder is listed.";

const link_reason = "The game's folder is a link to /p/elsewhere/alpha, so only the link is removed and the files there are kept.";
const linked = { files: [], reason: link_reason, link_target: '/p/elsewhere/alpha' };

describe('read_extras', () => {
  test.each([
    ['the list of an intact record', ['a.sav', 'b.cfg'], { files: ['a.sav', 'b.cfg'], reason: '', link_target: '' }],
    ['an empty list', [], { files: [], reason: '', link_target: '' }],
    ['a damaged record', { files: ['bin/run', 'a.sav'], reason }, { files: ['bin/run', 'a.sav'], reason, link_target: '' }],
    ['a damaged record without a reason text', { files: ['a.sav'], reason: 7 }, { files: ['a.sav'], reason: '', link_target: '' }],
    ['a linked game folder', linked, linked],
    ['a link target that is not a text', { ...linked, link_target: 7 }, { ...linked, link_target: '' }],
    ['an object without files', { reason }, { files: [], reason: '', link_target: '' }],
    ['null', null, { files: [], reason: '', link_target: '' }],
    ['a text', 'a.sav', { files: [], reason: '', link_target: '' }],
  ])('%s', (_, answer, expected) => {
    expect(read_extras(answer)).toEqual(expected);
  });
});

describe('uninstall_deletes_extras', () => {
  test.each([
    ['nothing listed: nothing to delete', read_extras([]), true, false],
    ['listed, left unticked', read_extras(['a.sav']), false, false],
    ['listed, ticked', read_extras(['a.sav']), true, true],
    ['damaged record, left unticked', read_extras({ files: ['a.sav'], reason }), false, false],
    ['damaged record, ticked', read_extras({ files: ['a.sav'], reason }), true, true],
    ['damaged record over an empty folder', read_extras({ files: [], reason }), false, true],
    ['a linked game folder: nothing is deleted through the link', read_extras(linked), true, false],
  ])('%s', (_, extras, ticked, expected) => {
    expect(uninstall_deletes_extras(extras, ticked)).toBe(expected);
  });
});

describe('a library whose drive has not answered', () => {
  const not_answering = 'Not answering. Its games show once its drive answers.';
  const lib = (over) => ({ path: '/l', default: false, available: true, answering: true, free_bytes: 9_000_000, games: 1, ...over });
  const asleep = lib({ path: '/mnt/share', default: true, available: false, answering: false, free_bytes: null, games: 3 });
  const home = lib({ path: '/home/p/Games' });
  const spinning = lib({ path: '/mnt/usb', reading: true, games: 2 });

  // [case, library, can be chosen, install dialog line, settings line]
  test.each([
    ['not answering: chosen only by the player, the install waits', asleep, true, not_answering, not_answering],
    ['not answering and still reading: not answering wins', { ...asleep, reading: true }, true, not_answering, not_answering],
    ['reading: the free size is not known yet', spinning, true, 'Waiting for its drive…', '2 games · Waiting for its drive…'],
    ['reading, the default', { ...spinning, default: true }, true, 'Waiting for its drive… · default', '2 games · Waiting for its drive…'],
    ['reading, too full when last seen: it may have room now', { ...spinning, free_bytes: 10 }, true, 'Waiting for its drive…', '2 games · Waiting for its drive…'],
    ['reading, not seen yet', { ...spinning, available: false, free_bytes: null }, true, 'Waiting for its drive…', '2 games · Waiting for its drive…'],
    ['answered', home, true, '9.0 MB free', '1 game · 9.0 MB free'],
    ['answered, reading false', { ...home, reading: false }, true, '9.0 MB free', '1 game · 9.0 MB free'],
    ['answered, too full', { ...home, free_bytes: 10 }, false, '10 bytes free · not enough space', '1 game · 10 bytes free'],
    ['from an engine without the fields', { path: '/old', default: false, available: true, free_bytes: 9_000_000, games: 0 }, true, '9.0 MB free', '0 games · 9.0 MB free'],
  ])('%s', (_, library, fitting, choice, row) => {
    expect(fits(library, 1000)).toBe(fitting);
    expect(choice_meta(library, 1000)).toBe(choice);
    expect(library_meta(library)).toBe(row);
  });

  // The install dialog's first choice: one that does not answer is never taken for the player.
  test.each([
    ['the answering one over a default that does not answer', [asleep, home], '/home/p/Games'],
    ['none when no library answers', [asleep, { ...asleep, path: '/mnt/other', default: false }], ''],
    ['a default that is still reading, as it answers', [home, { ...spinning, default: true }], '/mnt/usb'],
    ['the first that fits when the default is full', [{ ...home, path: '/full', default: true, free_bytes: 10 }, spinning], '/mnt/usb'],
  ])('first choice: %s', (_, libraries, chosen) => {
    expect(first_choice(libraries, 1000)).toBe(chosen);
  });
});

// Letting go of a drive that never comes back: a library that holds games leaves the list only
// while its drive does not answer, and a game there is offered to be forgotten here.
describe('a drive let go of', () => {
  const lib = (over) => ({ path: '/mnt/share', default: false, available: true, answering: true, games: 2, ...over });
  const let_go = "Forget this library and its games here. Its drive isn't answering; their files on that drive are kept.";

  test.each([
    ['empty: removed as ever', lib({ games: 0 }), false, 'Forget this library. Its folder stays.'],
    ['empty and not answering', lib({ games: 0, answering: false }), false, 'Forget this library. Its folder stays.'],
    ['games, answering: uninstall them first', lib(), true, 'Uninstall its games first'],
    ['games, still reading: it may yet answer', lib({ reading: true }), true, 'Uninstall its games first'],
    ['games, not found: its drive answered', lib({ available: false }), true, 'Uninstall its games first'],
    ['games, not answering: let go, files kept', lib({ answering: false, reading: true }), false, let_go],
  ])('Remove: %s', (_, library, disabled, title) => {
    expect(remove_offer(library)).toEqual({ disabled, title });
  });

  const libraries = [lib({ path: '/home/p/Games', default: true }), lib({ answering: false })];
  test.each([
    ['a game in the library that does not answer', { library: '/mnt/share' }, true],
    ['a game in one that answers', { library: '/home/p/Games' }, false],
    ['a game in a library no longer listed', { library: '/mnt/gone' }, false],
    ['a game not installed', { library: null }, false],
    ['no game', null, false],
  ])('Uninstall offers to forget: %s', (_, game, offered) => {
    expect(game_drive_silent(game, libraries)).toBe(offered);
  });
});
