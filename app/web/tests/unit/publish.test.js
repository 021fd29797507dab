import { describe, expect, test } from 'vitest';
import {
  branch_note,
  branch_options,
  can_submit,
  initial_branch,
  panel_fraction,
  panel_status,
  panel_title,
  publish_running,
  publish_target,
  submit_label,
  version_hint,
} from '../../src/lib/publish.js';
import { games_count, no_games_text, version_select_shown } from '../../src/lib/studio_games.js';

const record = (over) => ({
  game: 'g',
  version: '1.2.0',
  channel: 'beta',
  phase: 'scanning',
  files: 0,
  bytes: 0,
  unique_chunks: 0,
  to_upload: 0,
  uploaded: 0,
  uploaded_bytes: 0,
  seconds: 0,
  error: null,
  ...over,
});

describe('publish panel', () => {
  test.each([
    [{}, 'Publishing 1.2.0 to beta', 'Reading the build and working out what changed…', null],
    [{ phase: 'uploading', to_upload: 0 }, 'Publishing 1.2.0 to beta', 'Nothing new to upload.', null],
    [{ phase: 'uploading', to_upload: 8, uploaded: 2, uploaded_bytes: 1536 }, 'Publishing 1.2.0 to beta', 'Uploading 2 of 8 new pieces (1.5 KB)', 0.25],
    [{ phase: 'committing', to_upload: 8, uploaded: 8 }, 'Publishing 1.2.0 to beta', 'Making it live…', null],
    [
      { phase: 'done', to_upload: 3, unique_chunks: 10, uploaded_bytes: 2_500_000, seconds: 12.34 },
      'Published 1.2.0 to beta',
      '3 of 10 pieces were new (2.5 MB uploaded) in 12.3 s.',
      null,
    ],
    [{ phase: 'done', seconds: 0 }, 'Published 1.2.0 to beta', '0 of 0 pieces were new (0 bytes uploaded) in 0.0 s.', null],
    // Halves round up, as in every other formatter (toFixed would give 1.4 and 0.1).
    [{ phase: 'done', seconds: 1.45 }, 'Published 1.2.0 to beta', '0 of 0 pieces were new (0 bytes uploaded) in 1.5 s.', null],
    [{ phase: 'done', seconds: 0.15 }, 'Published 1.2.0 to beta', '0 of 0 pieces were new (0 bytes uploaded) in 0.2 s.', null],
    [{ phase: 'done', seconds: 9.96 }, 'Published 1.2.0 to beta', '0 of 0 pieces were new (0 bytes uploaded) in 10.0 s.', null],
    [{ phase: 'failed', error: 'Publishing was cancelled.' }, 'Publishing failed', 'Publishing was cancelled.', null],
    [{ phase: 'failed', error: null }, 'Publishing failed', 'Publishing failed.', null],
    [{ phase: 'failed', error: '' }, 'Publishing failed', 'Publishing failed.', null],
  ])('%j', (over, title, status, fraction) => {
    const r = record(over);
    expect(panel_title(r)).toBe(title);
    expect(panel_status(r)).toBe(status);
    expect(panel_fraction(r)).toBe(fraction);
  });

  test.each([
    [null, false],
    [record({ phase: 'scanning' }), true],
    [record({ phase: 'committing' }), true],
    [record({ phase: 'done' }), false],
    [record({ phase: 'failed' }), false],
  ])('running(%j) is %j', (r, running) => {
    expect(publish_running(r)).toBe(running);
  });
});

const stable = { name: 'stable', version: '1.0', protected: true, access: 'public' };
const beta = { name: 'beta', version: '1.1', protected: false, access: 'open' };
const alpha = { name: 'alpha', version: '0.9', protected: false, access: 'restricted' };

describe('publish dialog', () => {
  test.each([
    [[stable, beta], 'beta'],
    [[alpha, stable], 'alpha'],
    [[], 'stable'],
    [undefined, 'stable'],
  ])('starts on the branch of %j', (channels, branch) => {
    expect(initial_branch(channels)).toBe(branch);
  });

  test('branch options: each branch with its version, "stable (new)" when missing, then "New branch…"', () => {
    expect(branch_options([beta, alpha]).map((o) => [o.value, o.label])).toEqual([
      ['beta', 'beta (now 1.1)'],
      ['alpha', 'alpha (now 0.9)'],
      ['stable', 'stable (new)'],
      ['__new__', 'New branch…'],
    ]);
    expect(branch_options([stable]).map((o) => o.value)).toEqual(['stable', '__new__']);
  });

  // [channels, role, choice, new name] -> target, protected, allowed, version hint, note
  test.each([
    [[], 'developer', 'stable', '', 'stable', true, false, 'stable has no builds yet.', 'stable is protected. Only owners and admins can publish to it; pick another branch.'],
    [[], 'owner', 'stable', '', 'stable', true, true, 'stable has no builds yet.', "stable is protected: players get this build as soon as it's published."],
    [[beta], 'developer', '__new__', ' stable ', 'stable', true, false, 'stable has no builds yet.', 'stable is protected. Only owners and admins can publish to it; pick another branch.'],
    [[beta], 'developer', '__new__', 'rc', 'rc', false, true, 'rc has no builds yet.', null],
    [[beta], 'developer', '__new__', '  ', '', false, true, 'This branch has no builds yet.', null],
    [[stable, beta], 'admin', 'stable', '', 'stable', true, true, 'stable is on 1.0 now.', "stable is protected: players get this build as soon as it's published."],
    [[stable, beta], 'developer', 'beta', '', 'beta', false, true, 'beta is on 1.1 now.', null],
    // An existing branch decides by its own flag, whatever its name.
    [[{ ...stable, protected: false }], 'developer', 'stable', '', 'stable', false, true, 'stable is on 1.0 now.', null],
    [[{ ...beta, protected: true }], 'tester', 'beta', '', 'beta', true, false, 'beta is on 1.1 now.', 'beta is protected. Only owners and admins can publish to it; pick another branch.'],
  ])('%j as %s, choice %j / %j', (channels, role, choice, new_name, target, prot, allowed, hint, note) => {
    const rules = publish_target(channels, role, choice, new_name);
    expect([rules.target, rules.protected, rules.allowed]).toEqual([target, prot, allowed]);
    expect(version_hint(rules)).toBe(`${hint} Each version number can only be used once per game.`);
    expect(branch_note(rules)?.text ?? null).toBe(note);
  });

  test.each([
    [false, 'rc', 'Publish to rc'],
    [false, '', 'Publish to branch'],
    [true, 'rc', 'Starting…'],
  ])('submit label busy=%j target=%j', (busy, target, label) => {
    expect(submit_label(busy, target)).toBe(label);
  });

  const ok = { busy: false, folder: '/b', version: '1.0', target: 'rc', allowed: true };
  test.each([
    [{}, true],
    [{ busy: true }, false],
    [{ folder: '' }, false],
    [{ version: '  ' }, false],
    [{ target: '' }, false],
    [{ allowed: false }, false],
  ])('can submit with %j: %j', (over, yes) => {
    expect(can_submit({ ...ok, ...over })).toBe(yes);
  });
});

describe('games tab texts', () => {
  test.each([
    [0, '0 games'],
    [1, '1 game'],
    [2, '2 games'],
  ])('%i -> %s', (n, text) => expect(games_count(n)).toBe(text));

  test.each([
    ['owner', 'No games yet. Create one to publish your first build.'],
    ['admin', 'No games yet. Create one to publish your first build.'],
    ['developer', 'No games yet. An owner or admin can create one.'],
    [null, 'No games yet. An owner or admin can create one.'],
  ])('%s reads %s', (role, text) => expect(no_games_text(role)).toBe(text));

  const two = [{ version: '2' }, { version: '1' }];
  test.each([
    ['developer', beta, two, true],
    ['developer', stable, two, false],
    ['admin', stable, two, true],
    ['tester', beta, two, false],
    ['owner', beta, [{ version: '1' }], false],
  ])('version select for %s on %j', (role, branch, versions, shown) => {
    expect(version_select_shown(role, branch, versions)).toBe(shown);
  });
});
