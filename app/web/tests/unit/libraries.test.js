import { describe, expect, test } from 'vitest';
import { read_extras, uninstall_deletes_extras } from '../../src/lib/libraries.js';

const reason = "The record of this game's files is damaged, so every file in its folder is listed.";

describe('read_extras', () => {
  test.each([
    ['the list of an intact record', ['a.sav', 'b.cfg'], { files: ['a.sav', 'b.cfg'], reason: '' }],
    ['an empty list', [], { files: [], reason: '' }],
    ['a damaged record', { files: ['bin/run', 'a.sav'], reason }, { files: ['bin/run', 'a.sav'], reason }],
    ['a damaged record without a reason text', { files: ['a.sav'], reason: 7 }, { files: ['a.sav'], reason: '' }],
    ['an object without files', { reason }, { files: [], reason: '' }],
    ['null', null, { files: [], reason: '' }],
    ['a text', 'a.sav', { files: [], reason: '' }],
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
  ])('%s', (_, extras, ticked, expected) => {
    expect(uninstall_deletes_extras(extras, ticked)).toBe(expected);
  });
});
