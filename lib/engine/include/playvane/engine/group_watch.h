// The watcher's rule: whether a game that a launcher watches has ended, read cheaply enough to ask
// every half second for as long as the game runs.
//
// The watcher has seen the game's group since Play made it (or since the scan found it to be the
// game's), and no new process gets the number of a group that still has a process, zombies
// included. So the group is the game's for as long as it lives, whatever its processes carry in
// their environments, and a check ends the game only on proof:
//  - the group is gone: the null signal answers ESRCH, or a listing finds only zombies (a zombie
//    whose other threads run is alive);
//  - the process holding the group's number has another start than the recorded leader: the
//    number was given out again, so the game's group ended in between;
//  - the group's processes are of another session than the recorded one (a number given out
//    again to a group made with setsid).
// A check reads the null signal, the stat of the number's holder and the stats of the recorded
// processes. It lists the group from /proc, which costs a file read per process of the machine,
// only when none of the recorded processes lives (a launch script handing over to its game: at
// once, then at most every kHandOverListingEvery), and otherwise every kRecordListingEvery, so
// that running.json keeps naming live processes for a launcher started later. A listing records every live process
// of the group: one that joined it from the same session takes the group's signals like the rest.
//
// Nothing here depends on how long apart the checks are: a stalled launcher loses nothing.
//
// Threading: a GroupWatch belongs to one watcher; check() blocks on /proc reads and holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "playvane/engine/running_game.h"

namespace playvane::engine {

inline constexpr std::chrono::seconds kHandOverListingEvery{5};
inline constexpr std::chrono::seconds kRecordListingEvery{60};

class GroupWatch {
 public:
  struct Check {
    bool ended = false;
    // The record's members as listed now, when a listing found them changed: the first member,
    // kept first, then the group's live processes.
    std::optional<std::vector<RunMember>> members;
  };

  // One check of the game `record` names, at `now` (steady clock), which only paces the listings.
  Check check(const RunRecord& record, std::chrono::steady_clock::time_point now);

 private:
  // The recorded leader's start ticks, once a check has found it as recorded. A record of an
  // earlier launcher keeps starts in seconds since the epoch, which every step of the clock moves;
  // ticks since boot no step moves.
  std::optional<std::uint64_t> leader_ticks_;
  std::optional<std::chrono::steady_clock::time_point> first_check_;
  std::optional<std::chrono::steady_clock::time_point> last_listing_;
};

}  // namespace playvane::engine
