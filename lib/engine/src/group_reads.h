// What both rules on a game's group read the same way: a member's start in the record's unit, a
// recorded member that still runs, a number given out again, the recorded session, and the
// record's members as a listing found them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "playvane/engine/running_game.h"
#include "proc_files.h"
#include "start_clock.h"

namespace playvane::engine {

// How a record keeps its members' starts: start ticks on the machine's boot clock
// (machine_start_ticks) in records that say so (RunRecord::start_clock), seconds since the epoch in
// records without a boot id (which no time namespace moves: it shifts btime and the start ticks by
// the same amount). A start that cannot be told proves nothing: none. So do all starts of a record
// with a boot id that does not say its clock: its launcher kept starts as its own time namespace
// showed them, which this launcher cannot know.
struct StartOf {
  enum class Unit { MachineTicks, EpochSeconds, Unknown };
  Unit unit = Unit::Unknown;
  StartClock clock;  // with EpochSeconds
  std::optional<std::uint64_t> operator()(const ProcStat& stat) const {
    switch (unit) {
      case Unit::MachineTicks: return machine_start_ticks(stat);
      case Unit::EpochSeconds: return clock.start_of(stat);
      case Unit::Unknown: return std::nullopt;
    }
    return std::nullopt;
  }
};
// None when a record of an earlier launcher meets a clock that cannot be read.
std::optional<StartOf> start_of_record(const RunRecord& record);

// `stat` is the recorded member, running in the record's group as the process recorded: a pid
// given out again has another start. (A start of 0 is one the launcher could not read.)
bool is_live_member(const RunMember& member, const ProcStat& stat, const RunRecord& record, const StartOf& start_of);
// The same, read from /proc.
std::optional<ProcStat> live_member(const RunMember& member, const RunRecord& record, const StartOf& start_of);

// No new process gets the number of a group that still exists: a process of the group's number
// with another start than its recorded leader came after the game's group had ended. `holder` is
// what /proc shows of the process of the group's number.
bool number_given_out_again(const RunRecord& record, const std::optional<ProcStat>& holder, const StartOf& start_of);

// Every process of a group shares its session, and a group leader cannot call setsid: the game,
// started as a group leader in the launcher's session, never has a session of its group's number.
// A record without a session is judged by that alone.
bool of_recorded_session(std::uint32_t session, const RunRecord& record);

// The first member, kept first (it names the group, and its start the boot of older records),
// followed by the listed processes.
std::vector<RunMember> relisted_members(const RunRecord& record, const std::vector<ListedProcess>& listed,
                                        const StartOf& start_of);

}  // namespace playvane::engine
