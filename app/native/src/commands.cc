// The table of the program's commands: name, whether it receives the Engine, where it runs, and
// its body. COMMANDS.md beside this file lists the same commands with their arguments and
// answers; keep the two together. A body that reads a game's folder or another folder the player
// named (play, uninstall_extras, launch_candidates) or a library's drive (install, set_channel and
// the library commands) runs as a task: that folder may be on a drive that no longer answers, and
// a call waiting there on the main thread would freeze the window.
#include "commands.h"

namespace playvane::app {

namespace {
constexpr auto Sync = CommandMode::Sync;
constexpr auto Async = CommandMode::Async;
}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"get_snapshot", true, Sync, get_snapshot_command},
      {"refresh", true, Async, refresh_command},
      {"install", true, Async, install_command, install_turn_keys},
      {"update", true, Sync, update_command},
      {"repair", true, Sync, repair_command},
      {"cancel", true, Sync, cancel_command},
      {"set_channel", true, Async, set_channel_command, set_channel_turn_keys},
      {"open_folder", true, Sync, open_folder_command},
      {"uninstall", true, Async, uninstall_command, uninstall_turn_keys},
      {"uninstall_extras", true, Async, uninstall_extras_command},
      {"forget_game", true, Async, forget_game_command},
      {"add_library", true, Async, add_library_command, add_library_turn_keys},
      {"remove_library", true, Async, remove_library_command, remove_library_turn_keys},
      {"set_default_library", true, Async, set_default_library_command, set_default_library_turn_keys},
      {"pick_folder", false, Async, pick_folder_command},
      {"play", true, Async, play_command},
      {"close_game", true, Sync, close_game_command},
      {"force_close_game", true, Sync, force_close_game_command},
      {"save_settings", true, Sync, save_settings_command},
      {"check_launcher_update", true, Async, check_launcher_update_command},
      {"install_launcher_update", true, Sync, install_launcher_update_command},
      {"sign_in", true, Sync, sign_in_command},
      {"cancel_sign_in", true, Sync, cancel_sign_in_command},
      {"open_url", true, Sync, open_url_command},
      {"sign_out", true, Async, sign_out_command},
      {"join_channel", true, Async, join_channel_command},
      {"studio_request", true, Async, studio_request_command},
      {"publish_build", true, Sync, publish_build_command},
      {"cancel_publish", true, Sync, cancel_publish_command},
      {"clear_publish", true, Sync, clear_publish_command},
      {"launch_candidates", false, Async, launch_candidates_command},
  };
  return table;
}

}  // namespace playvane::app
