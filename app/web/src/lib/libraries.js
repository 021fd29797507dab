// Library choices of the install dialog, the library rows of the settings, and the extra files
// of the uninstall dialog.
import { format_bytes } from './format.js';

export function install_need(game) {
  return game.download_bytes ?? game.latest_size ?? 0;
}

// A library whose drive has had a call out longer than the engine's bound: its games show once it
// answers. A snapshot of an older engine has no `answering` field: such a library answered.
const not_answering = 'Not answering. Its games show once its drive answers.';
function answering(library) {
  return library.answering !== false;
}

// A library whose drive has a read out that has not come back yet: a slow drive, not one that is
// away. Its games may be the remembered ones and its free space is not known yet.
const reading_text = 'Waiting for its drive…';
function reading(library) {
  return answering(library) && library.reading === true;
}

// A library whose drive has not answered yet can be chosen all the same: the install waits for
// its drive. What it holds and how much room it has are known only once it answers.
export function fits(library, need) {
  if (!answering(library) || reading(library)) return true;
  return library.available && (library.free_bytes == null || library.free_bytes >= need);
}

// The first default library that fits, else the first that fits, else '' (none). A library that
// does not answer is never taken without the player choosing it: its drive may be away for good.
export function first_choice(libraries, need) {
  const fitting = libraries.filter((l) => answering(l) && fits(l, need));
  return (fitting.find((l) => l.default) ?? fitting[0])?.path ?? '';
}

export function choice_meta(library, need) {
  if (!answering(library)) return not_answering;
  if (reading(library)) return library.default ? `${reading_text} · default` : reading_text;
  if (!library.available) return 'Not found. Is its drive connected?';
  let text = library.free_bytes != null ? `${format_bytes(library.free_bytes)} free` : '';
  if (library.default) text += ' · default';
  if (!fits(library, need)) text += ' · not enough space';
  return text;
}

export function library_meta(library) {
  if (!answering(library)) return not_answering;
  const count = library.games === 1 ? '1 game' : `${library.games} games`;
  if (reading(library)) return `${count} · ${reading_text}`;
  if (!library.available) return 'Not found. Is its drive connected?';
  return library.free_bytes != null ? `${count} · ${format_bytes(library.free_bytes)} free` : count;
}

// The settings row's Remove. A library that holds games leaves the list only while its drive does
// not answer: the engine then forgets its games here and asks nothing of that drive.
export function remove_offer(library) {
  if (library.games === 0) return { disabled: false, title: 'Forget this library. Its folder stays.' };
  if (!answering(library)) {
    return {
      disabled: false,
      title: "Forget this library and its games here. Its drive isn't answering; their files on that drive are kept.",
    };
  }
  return { disabled: true, title: 'Uninstall its games first' };
}

// Whether the library of an installed game does not answer: its Uninstall dialog then offers to
// forget it here, and does not ask that drive for the files the game created.
export function game_drive_silent(game, libraries) {
  if (game?.library == null) return false;
  return (libraries ?? []).some((l) => l.path === game.library && !answering(l));
}

export function extras_count(n) {
  return n === 1 ? '1 other file' : `${n} other files`;
}

export function extras_names(names) {
  const shown = names.slice(0, 3).join(', ');
  return names.length > 3 ? `${shown} and ${names.length - 3} more` : shown;
}

// The answer of uninstall_extras: the plain list names the files the game created; an object
// comes with a damaged record, when every file of the folder is listed and `reason` says why, or
// with a game folder that is a link, when nothing is listed and `link_target` names the folder the
// link points to. Anything else lists nothing, as a failed listing does.
export function read_extras(answer) {
  if (Array.isArray(answer)) return { files: answer, reason: '', link_target: '' };
  if (answer != null && Array.isArray(answer.files)) {
    return {
      files: answer.files,
      reason: typeof answer.reason === 'string' ? answer.reason : '',
      link_target: typeof answer.link_target === 'string' ? answer.link_target : '',
    };
  }
  return { files: [], reason: '', link_target: '' };
}

// The deleteExtras flag an uninstall is sent with. Behind a damaged record the engine uninstalls
// only with the extras deleted, so a folder with nothing listed, where there is nothing to keep,
// is sent that way rather than refused. Through a link nothing is deleted, and the flag asks for
// nothing the player was not offered.
export function uninstall_deletes_extras(extras, ticked) {
  if (extras.link_target !== '') return false;
  if (extras.files.length === 0) return extras.reason !== '';
  return ticked;
}
