// What the library list and the game page say about one game of the snapshot.
import { format_bytes, format_rate, format_time_left, percent } from './format.js';
import { wait_lines } from './drive_waits.js';

// The state label of a game list row: {text, accent}, text empty for none. `waiting`: a command
// of the game waits for its library's drive.
export function row_label(game, waiting = false) {
  const p = game.progress;
  if (p) {
    const counting = p.phase === 'downloading' || p.phase === 'building';
    return { text: counting ? `${percent(p.done_bytes, p.total_bytes)}%` : 'Working', accent: true };
  }
  if (game.closing_since != null) return { text: 'Closing', accent: false };
  if (game.running) return { text: 'Playing', accent: false };
  if (waiting) return { text: 'Waiting', accent: false };
  switch (game.status) {
    case 'update_available':
      return { text: 'Update', accent: true };
    case 'staged':
      return { text: 'Ready', accent: true };
    case 'error':
      return { text: 'Failed', accent: false };
    case 'not_installed':
      return { text: '', accent: false };
    default:
      return { text: game.installed_version ?? '', accent: false };
  }
}

export const CLOSE_STUCK_MS = 5000;

export function is_stuck(game, now) {
  return game.closing_since != null && now - game.closing_since >= CLOSE_STUCK_MS;
}

// A locked game without an installed version has no version to name; its headlines then leave
// the version sentence out.
function locked_headline(game, signed_in) {
  const lead = signed_in ? 'You no longer have access to updates.' : 'Sign in to get updates.';
  return game.installed_version ? `${lead} Version ${game.installed_version} stays playable.` : lead;
}

export function headline(game, signed_in, now) {
  const latest = game.latest_version ?? '';
  if (game.progress) {
    if (game.progress.kind === 'repair') return 'Checking your files.';
    if (game.progress.kind === 'install') return `Installing version ${latest}.`;
    return `Updating to version ${latest}.`;
  }
  if (game.closing_since != null) {
    return is_stuck(game, now)
      ? "The game hasn't closed. It may be waiting for you, or stuck."
      : 'Closing the game.';
  }
  if (game.running) {
    return game.staged_version
      ? `Playing now. Version ${game.staged_version} installs when you close the game.`
      : 'Playing now.';
  }
  if (game.locked) return locked_headline(game, signed_in);
  switch (game.status) {
    case 'not_installed':
      return game.latest_version
        ? `Version ${game.latest_version} is available to install.`
        : 'Not installed.';
    case 'update_available':
      return `Version ${game.latest_version} is out. You have ${game.installed_version}.`;
    case 'staged':
      return `Version ${game.staged_version} is ready and installs when you close the game.`;
    case 'error':
      return game.installed_version
        ? `Version ${game.installed_version} is installed.`
        : 'Not installed.';
    default:
      return game.installed_version
        ? `Up to date on version ${game.installed_version}.`
        : 'Not installed.';
  }
}

// A game shown installed as the launcher remembers it from an earlier start: its library's drive
// has not answered since, so what is on it is not known yet.
export const REMEMBERED = "On a drive that isn't answering yet.";

// The lines under a game's actions while no job of it runs ({kind, lines}; kind 'none' shows
// nothing): its waits for a drive come first, as what it does now; then its error; then where the
// game is, for a remembered one; then the engine's notice.
export function status_note(game, waits) {
  if (waits.length > 0) return { kind: 'waiting', lines: wait_lines(waits) };
  if (game.error) return { kind: 'error', lines: [game.error] };
  if (game.remembered === true) return { kind: 'note', lines: [REMEMBERED] };
  if (game.notice) return { kind: 'note', lines: [game.notice] };
  return { kind: 'none', lines: [] };
}

// The job's fraction done in [0, 1], or null when the bar is indeterminate.
export function fraction(progress) {
  if (!progress) return null;
  const measured = ['downloading', 'building', 'verifying'].includes(progress.phase);
  if (!measured || !(progress.total_bytes > 0)) return null;
  return Math.min(1, progress.done_bytes / progress.total_bytes);
}

export function status_line(progress) {
  const { phase, done_bytes, total_bytes, rate } = progress;
  switch (phase) {
    case 'downloading': {
      const head = `${format_bytes(done_bytes)} of ${format_bytes(total_bytes)} downloaded`;
      if (!(rate > 0)) return head;
      return `${head} at ${format_rate(rate)}, ${format_time_left(total_bytes - done_bytes, rate)}`;
    }
    case 'building':
      return `Assembling files, ${percent(done_bytes, total_bytes)}%`;
    case 'verifying':
      return `Checking ${format_bytes(total_bytes)} of files, ${percent(done_bytes, total_bytes)}%`;
    case 'applying':
      return 'Moving files into place';
    default:
      return 'Working out what changed';
  }
}

// The search: the key is trimmed and lower-cased; a game matches on its lower-cased name or its slug.
export function search_key(text) {
  return text.trim().toLowerCase();
}

export function matches(games, key) {
  if (!key) return games;
  return games.filter((g) => g.name.toLowerCase().includes(key) || g.slug.includes(key));
}
