import { describe, expect, test } from 'vitest';
import {
  action_label,
  assignable_roles,
  audit_who,
  expiry_days,
  field_number,
  member_count,
  toggled,
  token_games_text,
  token_permissions_text,
  has_permission,
  shown_tabs,
  slugify,
  sort_branches,
  with_article,
} from '../../src/lib/studio.js';

describe('slugify', () => {
  test.each([
    ['Café Noir', 'cafe-noir'],
    // The composed accent of a lower-case letter decomposes into its own run.
    ['Crème', 'cre-me'],
    ['  --Hello__World__  ', 'hello-world'],
    ['Ashfall Remastered', 'ashfall-remastered'],
    ['!!!', ''],
    ['', ''],
    // Compatibility forms: full-width letters and the "ﬁ" ligature become plain ones.
    ['ＡＢＣ ﬁre', 'abc-fire'],
    ['ÉCOLE', 'e-cole'],
    ['日本語 2', '2'],
    // Cut after trimming: the 64th character may be a dash.
    ['a'.repeat(63) + ' b', 'a'.repeat(63) + '-'],
    ['x'.repeat(80), 'x'.repeat(64)],
  ])('%j gives %j', (name, slug) => {
    expect(slugify(name)).toBe(slug);
  });
});

describe('assignable_roles and has_permission', () => {
  test.each([
    ['owner', ['owner', 'admin', 'developer', 'tester']],
    ['admin', ['admin', 'developer', 'tester']],
    ['developer', []],
    ['tester', []],
    ['superuser', []],
    [null, []],
    ['constructor', []],
  ])('%s may hand out %j', (role, roles) => {
    expect(assignable_roles(role)).toEqual(roles);
  });

  test.each([
    ['owner', 'studio.manage', true],
    ['admin', 'studio.manage', false],
    ['admin', 'tokens.manage', true],
    ['developer', 'game.publish', true],
    ['developer', 'channel.protected', false],
    ['tester', 'game.play', true],
    ['tester', 'game.publish', false],
    [null, 'game.play', false],
    ['toString', 'game.play', false],
  ])('%s holds %s: %s', (role, permission, holds) => {
    expect(has_permission(role, permission)).toBe(holds);
  });

  test.each([
    ['owner', ['games', 'members', 'tokens', 'activity']],
    ['admin', ['games', 'members', 'tokens', 'activity']],
    ['developer', ['games', 'members']],
    ['tester', ['games', 'members']],
    [null, ['games', 'members']],
  ])('%s sees the tabs %j', (role, tabs) => {
    expect(shown_tabs(role).map((t) => t.id)).toEqual(tabs);
  });
});

describe('sort_branches', () => {
  test.each([
    [['beta', 'alpha', 'stable'], ['stable', 'alpha', 'beta']],
    [['stable'], ['stable']],
    [['rc', 'Beta', 'alpha'], ['alpha', 'Beta', 'rc']],
    [[], []],
  ])('%j sorts to %j', (names, sorted) => {
    const given = names.map((name) => ({ name }));
    const copy = structuredClone(given);
    expect(sort_branches(given).map((b) => b.name)).toEqual(sorted);
    expect(given).toEqual(copy);
  });
});

describe('action_label and with_article', () => {
  test.each([
    ['member.role', 'changed the role of'],
    ['token.revoke', 'revoked API'],
    ['game.deleted', 'game.deleted'],
    ['__proto__', '__proto__'],
  ])('%s reads %j', (action, label) => {
    expect(action_label(action)).toBe(label);
  });

  test.each([
    ['owner', 'an owner'],
    ['admin', 'an admin'],
    ['developer', 'a developer'],
    ['tester', 'a tester'],
    ['visitor', 'a visitor'],
  ])('%s: %s', (role, text) => {
    expect(with_article(role)).toBe(text);
  });
});

describe('form numbers and check-box lists', () => {
  test.each([
    ['', 0, null],
    [null, 0, null],
    [undefined, 0, null],
    [0, 0, null],
    [7, 7, 7],
    ['365', 365, 365],
  ])('%j is sent as %j, an expiry of %j', (value, number, days) => {
    expect(field_number(value)).toBe(number);
    expect(expiry_days(value)).toBe(days);
  });

  test.each([
    [['game.publish'], 'game.manage', true, ['game.publish', 'game.manage']],
    [['game.manage', 'game.publish'], 'game.manage', true, ['game.publish', 'game.manage']],
    [['game.publish', 'game.manage'], 'game.publish', false, ['game.manage']],
    [[], 'a', false, []],
  ])('%j with %s ticked=%s gives %j', (list, item, on, result) => {
    const copy = [...list];
    expect(toggled(list, item, on)).toEqual(result);
    expect(list).toEqual(copy);
  });
});

describe('token and activity texts', () => {
  const games = [
    { slug: 'my-game', name: 'My Game' },
    { slug: 'other', name: 'Other One' },
  ];
  test.each([
    [null, 'All'],
    [[], ''],
    [['other', 'my-game'], 'Other One, My Game'],
    [['gone'], 'gone'],
  ])('games %j read %j', (slugs, text) => {
    expect(token_games_text(slugs, games)).toBe(text);
  });

  test.each([
    [['game.publish', 'channel.protected', 'game.manage'], 'Publish builds, Publish to and move protected branches, Create games'],
    [['game.publish', 'studio.manage'], 'Publish builds, studio.manage'],
    [[], ''],
  ])('permissions %j read %j', (permissions, text) => {
    expect(token_permissions_text(permissions)).toBe(text);
  });

  test.each([
    [{ user: 'ada@example.com', token: 'ci' }, 'ada@example.com'],
    [{ user: null, token: 'ci' }, 'Token ci'],
    [{ user: '', token: null }, 'Someone'],
    [{ user: null, token: null }, 'Someone'],
  ])('%j is %j', (entry, who) => {
    expect(audit_who(entry)).toBe(who);
  });

  test.each([
    [0, '0 members'],
    [1, '1 member'],
    [2, '2 members'],
  ])('%i: %s', (n, text) => {
    expect(member_count(n)).toBe(text);
  });
});
