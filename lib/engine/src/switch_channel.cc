#include "playvane/client/state_files.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/user_message.h"

namespace playvane::engine {

Status<std::string> switch_channel(Engine& engine, std::string_view slug, std::string_view channel) {
  std::optional<client::GameDirs> dirs;
  {
    std::lock_guard lock(engine.state_lock);
    GameEntry* game = find_game(engine.state, slug);
    if (!game) return fail(std::string("Unknown game"));
    if (!game->channels.contains(std::string(channel))) {
      return fail("No " + std::string(channel) + " branch for this game");
    }
    if (game->job || folders_claimed(*game)) return fail(std::string("Wait for the current download to finish."));
    game->channel = std::string(channel);
    game->latest.reset();
    game->plan.reset();
    if (game->installed) {
      auto made = client::game_dirs(game->installed->path, slug);
      if (!made) return fail(user_message(made.error()));
      dirs = std::move(made).value();
    }
  }
  if (dirs) {
    auto written = client::write_install_state(dirs->state_dir, std::string(slug), std::string(channel), std::nullopt);
    if (!written) return fail(user_message(written.error()));
  }
  engine.changed.notify();
  engine.refresh_requested.notify();
  return {};
}

}  // namespace playvane::engine
