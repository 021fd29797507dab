// pick_folder: the desktop's folder chooser, for the settings page (a new library) and the
// publish dialog (a build folder). The task waits for the user on its own thread; the chooser is
// shown by the main thread.
#include "commands.h"
#include "playvane/core/text.h"

namespace playvane::app {

Answer pick_folder_command(CommandContext& command) {
  if (!command.desktop.pick_folder) return json_null();
  const auto folder = command.desktop.pick_folder();
  if (!folder) return json_null();
  return json_string(core::lossy_utf8(folder->native()));
}

}  // namespace playvane::app
