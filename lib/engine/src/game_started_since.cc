/*
 * Judges running.json under the run record's lock for a game another launcher started, then takes
 * that handle into the engine's table and starts its watcher only when the table has none running.
 */
#include "game_started_since.h"

#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_scan.h"
#include "run_record_file.h"

namespace playvane::engine {

std::shared_ptr<RunningGame> game_started_since(const std::filesystem::path& state_dir) {
  const RunRecordLock lock(state_dir);
  return reattach_running_game(state_dir).handle;
}

void watch_game_started_since(const std::shared_ptr<Engine>& engine, const std::string& slug,
                              std::shared_ptr<RunningGame> handle, const std::function<void(GameEntry&)>& also) {
  const bool taken = engine->update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    if (!game) return false;
    if (also) also(*game);
    // `also` runs before this check, so its changes land even when the table's own running game
    // wins.
    if (game->running) return false;
    game->running = handle;
    if (game->staged_version) game->notice = staged_notice_text(*game->staged_version);
    return true;
  });
  if (taken) start_watcher(engine, slug, std::move(handle));
}

}  // namespace playvane::engine
