// The library scan: every configured library as it is on disk (usable or not, free space, the
// games it holds with their installed and staged versions), merged into the game table, and
// games still running from an earlier launcher found again through their running.json.
//
// The scan only adds to the table: it never removes a game and never changes one the table
// already knows as installed; a game the table knows from the catalogue only adopts the install.
// It never fails: every file-system error is absorbed (an unusable library shows as unavailable,
// an unreadable state folder as a library without games, an unusable running.json as a game
// that is not running). A folder name under state/ that is not a valid slug is skipped.
//
// Threading: any thread. The state lock is held briefly to copy the library list and for the
// merge (which re-reads manifest.json of an adopted game, the one file access under the lock);
// the rest runs unlocked. Watchers of re-attached games start after the merge, then `changed`
// is notified once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "playvane/engine/running_game.h"

namespace playvane::engine {

class Engine;

void rescan_libraries(const std::shared_ptr<Engine>& engine);

// Bytes available to unprivileged users on the file system holding `root`; none when statfs fails.
std::optional<std::uint64_t> free_bytes_at(const std::filesystem::path& root);

// A handle for a game found running through running.json in `state_dir`: the group is
// signallable and alive, there is a first member, and that member's current start time is the
// recorded one. None otherwise; the file is never changed.
std::shared_ptr<RunningGame> reattach_running_game(const std::filesystem::path& state_dir);

}  // namespace playvane::engine
