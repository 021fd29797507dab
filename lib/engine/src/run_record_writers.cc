/*
 * Hands out one mutex per state folder, keyed by its lexically normal path, so writes of one
 * running.json take turns.
 */
#include "playvane/engine/run_record_writers.h"

namespace playvane::engine {

RunRecordWriters::Turn RunRecordWriters::take(const std::filesystem::path& state_dir) {
  std::mutex* file = nullptr;
  {
    std::lock_guard lock(lock_);
    auto& slot = files_[state_dir.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    file = slot.get();
  }
  return Turn(*file);
}

}  // namespace playvane::engine
