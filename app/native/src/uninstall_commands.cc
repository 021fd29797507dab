// uninstall and uninstall_extras: removing an installed game from its library, and listing the
// files in its folder that the installed build does not hold.
#include "commands.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/verify.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/user_message.h"

namespace playvane::app {

std::optional<client::GameDirs> installed_dirs(const engine::GameEntry& game) {
  if (!game.installed) return std::nullopt;
  auto dirs = client::game_dirs(game.installed->path, game.slug);
  if (!dirs) return std::nullopt;
  return std::move(dirs).value();
}

Answer uninstall_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  PLAYVANE_ARG(delete_extras, command.args.boolean("deleteExtras"));
  return null_or(engine::uninstall_game(command.launcher, slug, delete_extras));
}

Answer uninstall_extras_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  auto dirs = command.launcher->read_state([&](const engine::EngineState& s) -> std::optional<client::GameDirs> {
    const auto* game = engine::find_game(s, slug);
    return game != nullptr ? installed_dirs(*game) : std::nullopt;
  });
  if (!dirs) return fail(engine::not_installed_text());
  auto extra = client::list_extra_files(*dirs);
  if (!extra) return fail(engine::user_message(extra.error()));
  return json_strings(*extra);
}

}  // namespace playvane::app
