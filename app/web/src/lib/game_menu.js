// The items of the game menu (a PopupMenu) for one game. `act` holds the actions the items run:
// install, update, play, close, force_close, open_folder, repair, download_again, uninstall (each of
// the game). `waiting`: a command of the game waits for its library's drive, which holds the game
// as a job does until it answers or the wait is cancelled.
export function game_menu_items(game, from_list, act, waiting = false) {
  const busy = game.progress != null || waiting;
  if (!game.install_dir) {
    return [{ label: 'Install', disabled: busy || !game.latest_version, action: act.install }];
  }
  const items = [];
  if (from_list && game.status === 'update_available') {
    items.push({ label: 'Update', disabled: busy || game.running, action: act.update });
  }
  if (game.running) {
    if (game.closing_since != null) {
      items.push({ label: 'Force close', danger: true, action: act.force_close });
    } else {
      items.push({ label: 'Close game', action: act.close });
    }
  } else if (from_list && game.can_play && !waiting) {
    items.push({ label: 'Play', action: act.play });
  }
  items.push({ label: 'Open folder', action: act.open_folder });
  items.push({ label: 'Verify files', disabled: busy || game.running, action: act.repair });
  if (game.folder_missing && game.library) {
    items.push({ label: `Download again into ${game.library}`, disabled: busy || game.running, action: act.download_again });
  }
  items.push({ separator: true });
  items.push({ label: 'Uninstall…', danger: true, disabled: busy || game.running, action: act.uninstall });
  return items;
}
