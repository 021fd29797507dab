// running.json on disk, which launchers of other users and other containers write too.
//
// Every writer of running.json holds an flock on the game's state folder while it writes or
// deletes the file (RunRecordLock): a launcher that proved a record stale deletes it only while
// the file still holds that record, and a record another launcher wrote after the proof stays,
// however the two interleave. The folder itself is locked, not a file in it, so that a launcher of
// another user, who may not create files there, takes the same lock. The lock is held only for
// one small read and one write or delete, and waited for only a moment, under the file's turn in
// this launcher (run_record_writers.h), never under the engine's state lock: another user may hold
// it for as long as they like (or a launcher stopped mid-write), and must never stall this
// launcher. Without it a delete is not made, and a launcher's own record is
// written all the same (the game it names runs, and must be found again).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "playvane/core/unique_fd.h"
#include "playvane/engine/running_game.h"

namespace playvane::engine {

inline constexpr std::chrono::milliseconds kRunRecordLockWait{500};

class RunRecordLock {
 public:
  // Takes the lock on `state_dir`, waiting at most kRunRecordLockWait. Holds none when the folder
  // cannot be opened (it is gone, or not ours to read) or another holds the lock that long:
  // locked() tells.
  explicit RunRecordLock(const std::filesystem::path& state_dir);
  bool locked() const { return folder_.valid(); }

 private:
  core::UniqueFd folder_;  // closing it lets the lock go
};

// running.json in `state_dir`: none when there is none or it does not parse; `unreadable` when it
// could not be read.
std::optional<RunRecord> read_run_record(const std::filesystem::path& state_dir, bool& unreadable);

// Deletes running.json in `state_dir` under the lock, only while it still holds `stale`. False
// when it holds another record by now (or cannot be read or locked): nothing was deleted.
bool delete_run_record_if_still(const std::filesystem::path& state_dir, const RunRecord& stale);

}  // namespace playvane::engine
