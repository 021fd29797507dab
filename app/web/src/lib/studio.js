// What every studio page shares: the roles and what each may do, the texts of roles, access
// levels, token permissions and audit actions, and the small helpers built on them.

export const ROLES = ['owner', 'admin', 'developer', 'tester'];

export const role_permissions = {
  owner: ['game.play', 'game.publish', 'channel.protected', 'game.manage', 'tokens.manage', 'members.manage', 'studio.manage'],
  admin: ['game.play', 'game.publish', 'channel.protected', 'game.manage', 'tokens.manage', 'members.manage'],
  developer: ['game.play', 'game.publish'],
  tester: ['game.play'],
};

export const role_descriptions = {
  owner: 'Everything, including the studio itself',
  admin: 'Everything except renaming or deleting the studio',
  developer: 'Publishes builds to unprotected branches',
  tester: 'Plays every game and branch',
};

// In the order they are offered.
export const access_labels = [
  { access: 'public', label: 'Everyone' },
  { access: 'open', label: 'Anyone who joins' },
  { access: 'restricted', label: 'Studio and invited players' },
];

export const token_permission_choices = [
  { permission: 'game.publish', label: 'Publish builds' },
  { permission: 'channel.protected', label: 'Publish to and move protected branches' },
  { permission: 'game.manage', label: 'Create games' },
];

export const audit_action_labels = {
  'studio.create': 'created the studio',
  'game.create': 'created a game',
  'game.visibility': 'changed visibility of',
  'version.publish': 'published',
  'channel.move': 'moved branch',
  'channel.settings': 'changed branch',
  'member.join': 'joined',
  'member.role': 'changed the role of',
  'member.remove': 'removed',
  'member.leave': 'left',
  'invite.create': 'created',
  'invite.revoke': 'revoked',
  'token.create': 'created API',
  'token.revoke': 'revoked API',
};

// The tabs of the studio view, in order; `needs` is the permission that shows the tab.
export const studio_tabs = [
  { id: 'games', label: 'Games', needs: null },
  { id: 'members', label: 'Members', needs: null },
  { id: 'tokens', label: 'API tokens', needs: 'tokens.manage' },
  { id: 'activity', label: 'Activity', needs: 'members.manage' },
];

const own = (table, key) => typeof key === 'string' && Object.hasOwn(table, key);

export function has_permission(role, permission) {
  return own(role_permissions, role) && role_permissions[role].includes(permission);
}

export function assignable_roles(role) {
  if (role === 'owner') return ['owner', 'admin', 'developer', 'tester'];
  if (has_permission(role, 'members.manage')) return ['admin', 'developer', 'tester'];
  return [];
}

export function shown_tabs(role) {
  return studio_tabs.filter((t) => t.needs == null || has_permission(role, t.needs));
}

// Lower-casing first, then NFKD, so a composed capital and its accent split the same way as a
// small one; the cut comes after trimming, so a 64th character "-" stays.
export function slugify(name) {
  return String(name ?? '')
    .toLowerCase()
    .normalize('NFKD')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 64);
}

export function sort_branches(branches) {
  const rest = branches.filter((b) => b.name !== 'stable').sort((a, b) => a.name.localeCompare(b.name));
  return [...branches.filter((b) => b.name === 'stable'), ...rest];
}

export function action_label(action) {
  return own(audit_action_labels, action) ? audit_action_labels[action] : action;
}

export function access_label(access) {
  return access_labels.find((a) => a.access === access)?.label ?? access;
}

// "an owner", "an admin", "a developer": the article the role line and the invitation text use.
export function with_article(role) {
  return (role === 'owner' || role === 'admin' ? 'an ' : 'a ') + role;
}

// The clipboard write of the copy buttons: the text goes to the clipboard and nowhere else
// (no log, no storage), since it may be a new API token.
export function copy_text(text) {
  return navigator.clipboard.writeText(text);
}

// A number field of a studio form as the service wants it: an emptied field is 0.
export function field_number(value) {
  return value === '' || value == null ? 0 : Number(value);
}

// The expiry of a new API token: an empty field or 0 means the token never expires.
export function expiry_days(value) {
  const days = field_number(value);
  return days === 0 ? null : days;
}

// Ticking appends to the end of the list, unticking removes; the list is sent in that order.
export function toggled(list, item, on) {
  const rest = list.filter((x) => x !== item);
  return on ? [...rest, item] : rest;
}

export function permission_label(permission) {
  return token_permission_choices.find((c) => c.permission === permission)?.label ?? permission;
}

// What a token may do, and on which games: a list of null means every game; a slug the studio no
// longer has is shown as the slug.
export function token_permissions_text(permissions) {
  return (permissions ?? []).map(permission_label).join(', ');
}

export function token_games_text(games, studio_games) {
  if (games == null) return 'All';
  return games.map((slug) => studio_games.find((g) => g.slug === slug)?.name ?? slug).join(', ');
}

// Who did what in the activity log: the person, else the token, else nobody known.
export function audit_who(entry) {
  if (entry.user != null && entry.user !== '') return entry.user;
  if (entry.token != null && entry.token !== '') return `Token ${entry.token}`;
  return 'Someone';
}

export const member_count = (n) => (n === 1 ? '1 member' : `${n} members`);
