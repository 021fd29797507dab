// play, close_game and force_close_game: thin over the engine's game processes (running_game.h),
// which start the launch file in its own process group and watch it.
#include "commands.h"
#include "playvane/engine/running_game.h"

namespace playvane::app {

Answer play_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  return null_or(engine::play_game(command.launcher, slug));
}

Answer close_game_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  return null_or(engine::close_game(*command.launcher, slug));
}

Answer force_close_game_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  return null_or(engine::force_close_game(*command.launcher, slug));
}

}  // namespace playvane::app
