// uninstall and uninstall_extras: removing an installed game from its library, and listing the
// files in its folder that the installed build does not hold.
#include <exception>

#include "commands.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/verify.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/library_scan.h"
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
  auto& engine = *command.launcher;

  auto dirs = engine.read_state([&](const engine::EngineState& s) -> Result<client::GameDirs, std::string> {
    const auto* game = engine::find_game(s, slug);
    if (game == nullptr) return fail(std::string("Unknown game"));
    if (game->running || game->job) return fail(std::string("Close the game and wait for downloads to finish first."));
    auto found = installed_dirs(*game);
    if (!found) return fail(engine::not_installed_text());
    return *found;
  });
  if (!dirs) return fail(std::move(dirs).error());

  Result<Status<client::ClientError>, std::string> deleted = fail(std::string());
  try {
    deleted = engine.runtime.blocking([d = *dirs, delete_extras] {
      return engine::uninstall_files_task(d, delete_extras);
    });
  } catch (const std::exception& e) {
    return fail(std::string("The uninstall task failed: ") + e.what());
  }
  if (!*deleted) return fail(engine::user_message(deleted->error()));

  engine.update_state([&](engine::EngineState& s) {
    if (auto* game = engine::find_game(s, slug)) {
      game->installed.reset();
      game->installed_version.reset();
      game->launch.reset();
      game->staged_version.reset();
      game->plan.reset();
      game->error.reset();
      game->notice.reset();
      game->installed_size = 0;
    }
  });
  engine::rescan_libraries(command.launcher);
  engine.refresh_requested.notify();
  return json_null();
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
