// Library choices of the install dialog and the library rows of the settings.
import { format_bytes } from './format.js';

export function install_need(game) {
  return game.download_bytes ?? game.latest_size ?? 0;
}

export function fits(library, need) {
  return library.available && (library.free_bytes == null || library.free_bytes >= need);
}

// The first default library that fits, else the first that fits, else '' (none).
export function first_choice(libraries, need) {
  const fitting = libraries.filter((l) => fits(l, need));
  return (fitting.find((l) => l.default) ?? fitting[0])?.path ?? '';
}

export function choice_meta(library, need) {
  if (!library.available) return 'Not found. Is its drive connected?';
  let text = library.free_bytes != null ? `${format_bytes(library.free_bytes)} free` : '';
  if (library.default) text += ' · default';
  if (!fits(library, need)) text += ' · not enough space';
  return text;
}

export function library_meta(library) {
  if (!library.available) return 'Not found. Is its drive connected?';
  const count = library.games === 1 ? '1 game' : `${library.games} games`;
  return library.free_bytes != null ? `${count} · ${format_bytes(library.free_bytes)} free` : count;
}

export function extras_count(n) {
  return n === 1 ? '1 other file' : `${n} other files`;
}

export function extras_names(names) {
  const shown = names.slice(0, 3).join(', ');
  return names.length > 3 ? `${shown} and ${names.length - 3} more` : shown;
}
