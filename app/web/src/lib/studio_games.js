// Texts and rules of the studio's games tab and of one game's page.
import { has_permission } from './studio.js';

export function games_count(n) {
  return n === 1 ? '1 game' : `${n} games`;
}

export function no_games_text(role) {
  const next = has_permission(role, 'game.manage')
    ? 'Create one to publish your first build.'
    : 'An owner or admin can create one.';
  return `No games yet. ${next}`;
}

export function visibility_label(visibility) {
  return visibility === 'private' ? 'Private' : 'Public';
}

export function game_lede(visibility) {
  return visibility === 'private'
    ? 'Private: only the studio and the players it gives access to can see this game.'
    : 'Public: branches open to everyone are on the CDN.';
}

export const PRIVATE_BRANCHES_HINT =
  'While the game is private, “Everyone” still means only the studio’s members and the players given access.';

// Moving a branch to another version needs game.publish, and channel.protected for a protected one.
export function may_move(role, branch) {
  return has_permission(role, 'game.publish') && (!branch.protected || has_permission(role, 'channel.protected'));
}

// The version select is offered only when the role may move the branch and there is a choice.
export function version_select_shown(role, branch, versions) {
  return may_move(role, branch) && (versions?.length ?? 0) > 1;
}
