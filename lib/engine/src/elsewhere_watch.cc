/*
 * Decides whether the game of a record written elsewhere still runs, using the boot id and then
 * the pid namespace to pick a watcher. read_record_elsewhere reads running.json and maps that
 * answer into a RecordElsewhere.
 */
#include "elsewhere_watch.h"

#include "record_boot.h"

namespace playvane::engine {

ElsewhereGame ElsewhereWatch::check(const RunRecord& record, std::chrono::steady_clock::time_point now) {
  // A new leader means a new record, so both watchers start afresh.
  if (leader_ != record.members.front()) {
    same_namespace_ = {};
    nested_ = {};
    leader_ = record.members.front();
  }
  if (of_another_boot(record)) return ElsewhereGame::Stale;
  const auto this_boot = of_this_boot(record);
  if (!this_boot) return ElsewhereGame::Runs;  // a boot id we cannot read proves no other boot
  if (!*this_boot) return ElsewhereGame::Ended;
  const auto here = current_pid_namespace();
  // When either namespace is unknown nothing is proven, so the game counts as running.
  if (!here || !record.pid_namespace) return ElsewhereGame::Runs;
  if (*here == *record.pid_namespace) {
    return same_namespace_.check(record, now).ended ? ElsewhereGame::Ended : ElsewhereGame::Runs;
  }
  if (is_initial_pid_namespace(*here)) {
    return nested_.ended(record, now) ? ElsewhereGame::Stale : ElsewhereGame::Runs;
  }
  return ElsewhereGame::Runs;
}

RecordElsewhere read_record_elsewhere(const std::filesystem::path& state_dir, ElsewhereWatch& watch) {
  bool unreadable = false;
  auto record = read_run_record(state_dir, unreadable);
  // An unreadable file carries only the flag and no record.
  if (unreadable) return {std::nullopt, true, std::nullopt};
  // This also guards members.front() in check, which needs at least one member.
  if (!record || !record_written_elsewhere(*record) || record->members.empty()) return {};
  switch (watch.check(*record, std::chrono::steady_clock::now())) {
    case ElsewhereGame::Runs: return {std::move(record), false, std::nullopt};
    case ElsewhereGame::Ended: return {};
    case ElsewhereGame::Stale: return {std::nullopt, false, std::move(record)};
  }
  return {};
}

}  // namespace playvane::engine
