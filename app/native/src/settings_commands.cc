// save_settings, check_launcher_update and install_launcher_update.
#include "commands.h"
#include "playvane/engine/launcher_update.h"

namespace playvane::app {

// The page's library list is read (and must have the right type) but never stored: the list
// changes only through the library commands.
Answer save_settings_command(CommandContext& command) {
  PLAYVANE_ARG(settings, command.args.settings("settings"));
  settings.libraries =
      command.launcher->read_state([](const engine::EngineState& s) { return s.settings.libraries; });
  return null_or(engine::store_settings(*command.launcher, std::move(settings)));
}

Answer check_launcher_update_command(CommandContext& command) {
  return null_or(engine::check_for_launcher_update(*command.launcher));
}

// Does not return when the update is installed: the program restarts.
Answer install_launcher_update_command(CommandContext& command) {
  return null_or(engine::install_pending_launcher_update(*command.launcher));
}

}  // namespace playvane::app
