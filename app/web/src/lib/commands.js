// One wrapper per native command. Each sends its argument object through the shell's bridge and
// hands back the bridge's promise as it is: it resolves with the command's answer and rejects
// with the command's one error text.
import { invoke, listen } from '@shell/bridge.js';

export const get_snapshot = () => invoke('get_snapshot', {});
export const refresh = () => invoke('refresh', {});
export const install = (slug, library = null) => invoke('install', { slug, library });
export const update = (slug) => invoke('update', { slug });
export const repair = (slug) => invoke('repair', { slug });
// The repair that rebuilds a game whose folder isn't there, in its library: the player's choice.
export const download_again = (slug) => invoke('repair', { slug, downloadAgain: true });
export const cancel = (slug) => invoke('cancel', { slug });
// Ends one wait for a library's drive (an id of the snapshot's drive_waits).
export const cancel_wait = (id) => invoke('cancel', { wait: id });
export const uninstall = (slug, deleteExtras) =>
  invoke('uninstall', { slug, deleteExtras: Boolean(deleteExtras) });
export const uninstall_extras = (slug) => invoke('uninstall_extras', { slug });
// Forgets here a game whose library's drive does not answer; its files on that drive are kept.
export const forget_game = (slug) => invoke('forget_game', { slug });
export const add_library = (path) => invoke('add_library', { path });
export const remove_library = (path) => invoke('remove_library', { path });
export const set_default_library = (path) => invoke('set_default_library', { path });
export const pick_folder = () => invoke('pick_folder', {});
export const pick_build_folder = () => invoke('pick_folder', {});
export const play = (slug) => invoke('play', { slug });
export const check_launcher_update = () => invoke('check_launcher_update', {});
export const install_launcher_update = () => invoke('install_launcher_update', {});
export const close_game = (slug) => invoke('close_game', { slug });
export const force_close_game = (slug) => invoke('force_close_game', { slug });
export const open_folder = (slug) => invoke('open_folder', { slug });
export const set_channel = (slug, channel) => invoke('set_channel', { slug, channel });
export const save_settings = (settings) => invoke('save_settings', { settings });
export const sign_in = () => invoke('sign_in', {});
export const cancel_sign_in = () => invoke('cancel_sign_in', {});
export const open_url = (url) => invoke('open_url', { url });
export const sign_out = () => invoke('sign_out', {});
export const join_channel = (slug, channel) => invoke('join_channel', { slug, channel });
export const studio_request = (method, path, body = null, expose = false) =>
  invoke('studio_request', { method, path, body: body ?? null, expose: Boolean(expose) });
export const launch_candidates = (dir) => invoke('launch_candidates', { dir });
export const publish_build = (game, dir, version, channel, launch = null) =>
  invoke('publish_build', { game, dir, version, channel, launch: launch ?? null });
export const cancel_publish = () => invoke('cancel_publish', {});
export const clear_publish = () => invoke('clear_publish', {});

// Calls `handler` with the payload of every `snapshot` event; resolves to the unlisten function.
export const subscribe_snapshot = (handler) => listen('snapshot', (event) => handler(event.payload));
