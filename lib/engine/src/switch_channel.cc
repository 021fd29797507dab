#include "playvane/client/state_files.h"
#include "playvane/engine/drive_wait_shown.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/user_message.h"

namespace playvane::engine {

Status<std::string> switch_channel(Engine& engine, std::string_view slug, std::string_view channel,
                                   DriveChange* change) {
  // Judged, then written to the drive, then shown: the table never shows a branch that install.json
  // does not hold, whatever the drive does meanwhile.
  const auto judge = [&](const EngineState& s) -> Result<std::optional<client::GameDirs>, std::string> {
    const GameEntry* game = find_game(s, slug);
    if (!game) return fail(std::string("Unknown game"));
    if (!game->channels.contains(std::string(channel))) {
      return fail("No " + std::string(channel) + " branch for this game");
    }
    if (game->job || folders_claimed(*game)) return fail(std::string("Wait for the current download to finish."));
    if (!game->installed) return std::optional<client::GameDirs>{};
    auto made = client::game_dirs(game->installed->path, slug);
    if (!made) return fail(user_message(made.error()));
    return std::optional<client::GameDirs>(std::move(made).value());
  };
  auto dirs = engine.read_state(judge);
  if (!dirs) return fail(std::move(dirs).error());
  if (change != nullptr) {
    // The player may have cancelled while the drive was silent. The last look comes once the drive
    // has answered (a read of the file the write replaces, kept apart from it), so that a write
    // that would block on a silent drive never begins past a Cancel that is then answered.
    if (*dirs) (void)client::read_install_state((*dirs)->state_dir);
    if (!change->begin()) return fail(std::string(kCancelledText));
  }
  if (*dirs) {
    auto written =
        client::write_install_state((*dirs)->state_dir, std::string(slug), std::string(channel), std::nullopt);
    if (!written) return fail(user_message(written.error()));
  }
  // install.json holds the new branch now, so the table shows it whatever began meanwhile.
  engine.update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    if (!game) return;
    game->channel = std::string(channel);
    game->latest.reset();
    game->plan.reset();
  });
  engine.refresh_requested.notify();
  return {};
}

}  // namespace playvane::engine
