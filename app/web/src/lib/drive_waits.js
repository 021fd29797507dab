// The commands and jobs that wait for a library's drive (the snapshot's `drive_waits`), and the
// answer a waiting command gets when the player cancels it.

// The failure text of a command whose wait the player ended: the player asked for it, so it is
// no error to show.
export const CANCELLED = 'Cancelled.';

export function is_cancelled(error) {
  return String(error) === CANCELLED;
}

// The waits of a snapshot; an older engine sends none, and an entry without its id or library
// could be neither named nor cancelled.
export function read_waits(snapshot) {
  const waits = snapshot?.drive_waits;
  if (!Array.isArray(waits)) return [];
  return waits.filter((w) => w != null && typeof w.id === 'number' && typeof w.library === 'string');
}

export function wait_text(wait) {
  return `Waiting for the drive of ${wait.library}…`;
}

export function game_waits(waits, slug) {
  return waits.filter((w) => w.slug === slug);
}

// The lines a game's waits show: one per library, however many of its commands wait there.
export function wait_lines(waits) {
  return [...new Set(waits.map(wait_text))];
}

// The waits of the library commands (those of no game) by library path. A library being added
// is not listed yet: `unlisted` holds the paths of those, in the order their waits came.
export function library_waits(waits, libraries) {
  const by_path = new Map();
  for (const w of waits) {
    if (w.slug != null) continue;
    if (!by_path.has(w.library)) by_path.set(w.library, []);
    by_path.get(w.library).push(w);
  }
  const listed = new Set(libraries.map((l) => l.path));
  return { by_path, unlisted: [...by_path.keys()].filter((p) => !listed.has(p)) };
}
