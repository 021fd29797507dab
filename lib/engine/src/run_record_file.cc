/*
 * Serializes writes of a game's running.json across launchers through an flock on its state
 * folder, and reads that file. delete_run_record_if_still takes the lock, rereads the file and
 * deletes it only when the record now there equals the one proven stale.
 */
#include "run_record_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "playvane/client/game_dirs.h"
#include "file_text.h"

namespace playvane::engine {

RunRecordLock::RunRecordLock(const std::filesystem::path& state_dir)
    : folder_(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!folder_.valid()) return;
  // Another launcher holds it for microseconds: a few short waits, growing, up to the bound.
  const auto give_up_at = std::chrono::steady_clock::now() + kRunRecordLockWait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(folder_.get(), LOCK_EX | LOCK_NB) != 0) {
    // Errors other than a held lock or an interrupt give up at once, as does the deadline;
    // resetting the descriptor makes locked() false.
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up_at) {
      folder_.reset();
      return;
    }
    std::this_thread::sleep_for(pause);
    // Waits grow 1, 2, 4 … 32 ms, then stay at 50 ms until kRunRecordLockWait has passed.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::optional<RunRecord> read_run_record(const std::filesystem::path& state_dir, bool& unreadable) {
  auto bytes = read_file_bytes(state_dir / "running.json");
  unreadable = !bytes;
  if (!bytes || !bytes->has_value()) return std::nullopt;
  auto record = parse_run_record(**bytes);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

bool delete_run_record_if_still(const std::filesystem::path& state_dir, const RunRecord& stale) {
  const RunRecordLock lock(state_dir);
  if (!lock.locked()) return false;
  bool unreadable = false;
  const auto now = read_run_record(state_dir, unreadable);
  if (!now || *now != stale) return false;
  return client::remove_path(state_dir / "running.json").ok();
}

}  // namespace playvane::engine
