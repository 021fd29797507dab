// Whether the game of a record written in another pid namespace still runs, as a launcher in the
// initial pid namespace sees it.
//
// Such a launcher sees every process of the machine, and /proc/<pid>/status names each one's pid,
// group and session in every namespace it is nested in. The game started as a group leader inside
// its launcher's namespace, so it lives only while some process runs in that namespace, or in one
// nested below it (a wrapper that sandboxes the game), with the recorded group and session as that
// namespace numbers them. The level of the recorded namespace is found by walking from the
// process's own namespace (/proc/<pid>/ns/pid) out through its parents. A process whose
// namespaces do not include the recorded one is not the game's; one whose namespace cannot be
// read or walked (another user's process) proves nothing, and the game is kept.
//
// A namespace's inode alone never proves that the namespace lives: the kernel gives it to the next
// namespace made as soon as the last one ends, and a container started the same way gives its
// processes the same numbers again. So, as the watcher does for its own games, a process holding
// the group's number there with another start than the recorded leader proves the game's group
// gone.
//
// Paced as the watcher paces its own games (group_watch.h): the candidates found before are read
// again at each check, and the machine's processes are listed only when none of them lives, at
// once and then at most every kHandOverListingEvery.
//
// Threading: a NestedGameWatch belongs to one watcher (or one scan); it holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "playvane/engine/running_game.h"

namespace playvane::engine {

// The inode of the initial pid namespace, the same on every machine (PROC_PID_INIT_INO).
inline constexpr std::uint64_t kInitialPidNamespaceInode = 0xEFFFFFFCu;

// Whether `here` (this launcher's pid namespace) is the initial one, which sees every process.
bool is_initial_pid_namespace(const PidNamespace& here);

class NestedGameWatch {
 public:
  // True once the game `record` names (written in another pid namespace than the initial one) is
  // proven to have ended. `now` (steady clock) only paces the listings.
  bool ended(const RunRecord& record, std::chrono::steady_clock::time_point now);

 private:
  std::vector<std::uint32_t> candidates_;  // pids of the game's processes, as last found
  std::optional<std::chrono::steady_clock::time_point> last_listing_;
};

}  // namespace playvane::engine
