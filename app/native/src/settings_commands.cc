// save_settings, check_launcher_update and install_launcher_update.
#include "commands.h"
#include "playvane/engine/launcher_update.h"

namespace playvane::app {

// The page's library list is read (and must have the right type) but never stored: the list
// changes only through the library commands, and the one kept is the writer's, not a copy taken
// before a library command that came in meanwhile.
Answer save_settings_command(CommandContext& command) {
  PLAYVANE_ARG(settings, command.args.settings("settings"));
  return null_or(engine::store_settings(*command.launcher, [&](engine::Settings& current) -> Status<std::string> {
    settings.libraries = std::move(current.libraries);
    current = std::move(settings);
    return {};
  }));
}

Answer check_launcher_update_command(CommandContext& command) {
  return null_or(engine::check_for_launcher_update(*command.launcher));
}

// Does not return when the update is installed: the program restarts.
Answer install_launcher_update_command(CommandContext& command) {
  return null_or(engine::install_pending_launcher_update(*command.launcher));
}

}  // namespace playvane::app
