import { describe, expect, test } from 'vitest';
import { choice_meta, first_choice, fits, library_meta, read_extras, uninstall_deletes_extras } from '../../src/lib/libraries.js';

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

describe('a library whose drive does not answer', () => {
  const asleep = { path: '/mnt/share', default: true, available: false, answering: false, free_bytes: null, games: 3 };
  const home = { path: '/home/p/Games', default: false, available: true, answering: true, free_bytes: 9_000_000, games: 1 };
  const older = { path: '/home/p/Old', default: false, available: true, free_bytes: 9_000_000, games: 0 };

  test.each([
    ['not answering', asleep, false, 'Not answering. Its games show once its drive answers.'],
    ['answering', home, true, '9.0 MB free'],
    ['from an engine without the field', older, true, '9.0 MB free'],
  ])('%s', (_, library, fitting, meta) => {
    expect(fits(library, 1000)).toBe(fitting);
    expect(choice_meta(library, 1000)).toBe(meta);
  });

  test('is never chosen for an install, even as the default', () => {
    expect(first_choice([asleep, home], 1000)).toBe('/home/p/Games');
    expect(first_choice([asleep], 1000)).toBe('');
  });

  test('its settings row says so', () => {
    expect(library_meta(asleep)).toBe('Not answering. Its games show once its drive answers.');
    expect(library_meta(home)).toBe('1 game · 9.0 MB free');
  });
});
