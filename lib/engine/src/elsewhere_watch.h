// Following a game that runs elsewhere: one whose running.json another user wrote, or a launcher in
// another pid namespace (a container, a sandbox). This launcher neither signals its group nor
// writes its record, but it can often prove that the game has ended, and then lets it go:
//  - Another user's game in this pid namespace: the numbers in the record are ours to read, and
//    every proof the watcher uses for its own games holds (group_watch.h): the group is gone, the
//    number's holder has another start than the recorded leader, or the group's processes are of
//    another session. The record stays for the launcher it belongs to.
//  - A game of another pid namespace, seen from the initial one, which sees every process
//    (nested_game_watch.h). Once no process of it is left, the record can name nothing that lives
//    and is deleted as a stale one.
//  - Any other launcher cannot see a sibling namespace's processes: the game shows as running
//    elsewhere for as long as the record is of this boot.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "playvane/engine/group_watch.h"
#include "playvane/engine/running_game.h"
#include "nested_game_watch.h"
#include "run_record_file.h"

namespace playvane::engine {

enum class ElsewhereGame {
  Runs,
  Ended,  // the record stays for the launcher it belongs to
  Stale,  // ended, and the record is proven stale
};

class ElsewhereWatch {
 public:
  // One check of a record written elsewhere (record_written_elsewhere) that names a group led by
  // its first member. `now` (steady clock) only paces listings of /proc.
  ElsewhereGame check(const RunRecord& record, std::chrono::steady_clock::time_point now);

 private:
  GroupWatch same_namespace_;
  NestedGameWatch nested_;
  // The leader of the record watched: a new play by the launcher it belongs to writes another, whose
  // group is watched afresh.
  std::optional<RunMember> leader_;
};

// What running.json in `state_dir` tells the watcher of a game running elsewhere: the record while
// it is one written elsewhere whose game `watch` finds running; none once it is gone, another, or
// its game has ended, with `stale` when the record was proven stale; `unreadable` when the file
// could not be read (nothing is proven then).
struct RecordElsewhere {
  std::optional<RunRecord> record;
  bool unreadable = false;
  std::optional<RunRecord> stale;
};
RecordElsewhere read_record_elsewhere(const std::filesystem::path& state_dir, ElsewhereWatch& watch);

}  // namespace playvane::engine
