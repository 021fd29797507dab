// The bodies of the program's commands, one group per file. Each reads its arguments through
// `command.args` in the order of the table, then acts; see COMMANDS.md for the whole list.
#pragma once

#include <optional>

#include "dispatcher.h"
#include "playvane/client/game_dirs.h"
#include "playvane/engine/engine_state.h"

namespace playvane::app {

// snapshot_command.cc
Answer get_snapshot_command(CommandContext& command);

// library_commands.cc
Answer add_library_command(CommandContext& command);
Answer remove_library_command(CommandContext& command);
Answer set_default_library_command(CommandContext& command);

// running_commands.cc
Answer play_command(CommandContext& command);
Answer close_game_command(CommandContext& command);
Answer force_close_game_command(CommandContext& command);

// settings_commands.cc
Answer save_settings_command(CommandContext& command);
Answer check_launcher_update_command(CommandContext& command);
Answer install_launcher_update_command(CommandContext& command);

// job_commands.cc
Answer install_command(CommandContext& command);
Answer update_command(CommandContext& command);
Answer repair_command(CommandContext& command);
Answer cancel_command(CommandContext& command);
Answer set_channel_command(CommandContext& command);
Answer refresh_command(CommandContext& command);
Answer open_folder_command(CommandContext& command);

// uninstall_commands.cc
Answer uninstall_command(CommandContext& command);
Answer uninstall_extras_command(CommandContext& command);
Answer forget_game_command(CommandContext& command);

// account_commands.cc
Answer sign_in_command(CommandContext& command);
Answer cancel_sign_in_command(CommandContext& command);
Answer open_url_command(CommandContext& command);
Answer sign_out_command(CommandContext& command);
Answer join_channel_command(CommandContext& command);

// folder_picker.cc
Answer pick_folder_command(CommandContext& command);

// studio_commands.cc
Answer studio_request_command(CommandContext& command);
Answer publish_build_command(CommandContext& command);
Answer cancel_publish_command(CommandContext& command);
Answer clear_publish_command(CommandContext& command);
Answer launch_candidates_command(CommandContext& command);

// turn_keys.cc: the libraries a command names, for its turn (dispatcher.h).
std::vector<std::string> install_turn_keys(const engine::Engine& engine, const CommandArgs& args);
std::vector<std::string> set_channel_turn_keys(const engine::Engine& engine, const CommandArgs& args);
std::vector<std::string> uninstall_turn_keys(const engine::Engine& engine, const CommandArgs& args);
std::vector<std::string> add_library_turn_keys(const engine::Engine& engine, const CommandArgs& args);
std::vector<std::string> remove_library_turn_keys(const engine::Engine& engine, const CommandArgs& args);
std::vector<std::string> set_default_library_turn_keys(const engine::Engine& engine, const CommandArgs& args);

// uninstall_commands.cc: the game's folders in the library that holds it, or none when it is not
// installed (the caller holds the state lock).
std::optional<client::GameDirs> installed_dirs(const engine::GameEntry& game);

// Takes the value of an argument read, or returns its error text from the body.
#define PLAYVANE_ARG(var, read)                         \
  auto var##_read = (read);                             \
  if (!var##_read) return fail(std::move(var##_read).error()); \
  auto var = std::move(var##_read).value()

}  // namespace playvane::app
