// A game another launcher (another user's, or one in a container) started since this one last read
// the game's running.json. This launcher's table knows only what its scan, its Play and its
// watchers saw, so every change to an installed game's files judges running.json once more right
// before its first change, as Play judges it: an update, a repair or an uninstall here, and the
// apply after a game's end. A game it shows running keeps its files and is taken into the table.
//
// A Play of another launcher between that judgement and the first change is not seen.
//
// Threading: game_started_since blocks on small file reads and the record's flock (waited for only
// a moment); watch_game_started_since takes the state lock for one table change.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "playvane/engine/engine.h"
#include "playvane/engine/running_game.h"

namespace playvane::engine {

// The game running.json in `state_dir` shows running, judged under the record's lock (also when
// the lock cannot be had: the file is only read) as Play judges it (reattach_running_game); none
// when it shows none.
std::shared_ptr<RunningGame> game_started_since(const std::filesystem::path& state_dir);

// Takes `handle`, found by game_started_since, into the table as the game's running one and starts
// its watcher, unless the table has the game running by now. With an update staged, the notice
// says it installs at the game's end, where the watcher applies it. `also` runs in the same table
// change, on the game's entry.
void watch_game_started_since(const std::shared_ptr<Engine>& engine, const std::string& slug,
                              std::shared_ptr<RunningGame> handle,
                              const std::function<void(GameEntry&)>& also = {});

}  // namespace playvane::engine
