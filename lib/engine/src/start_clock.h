// The clock of records written by earlier launchers, which kept a process's start in seconds since
// the epoch: btime of /proc/stat plus the start ticks over the clock-tick rate. btime moves with
// every clock step, so only those records are read by it.
#pragma once

#include <cstdint>
#include <optional>

#include "proc_files.h"

namespace playvane::engine {

struct StartClock {
  std::uint64_t btime = 0;
  std::uint64_t hz = 1;

  // Read once per question; none when btime or the tick rate cannot be read.
  static std::optional<StartClock> read();
  // Saturating.
  std::uint64_t start_of(const ProcStat& stat) const;
};

}  // namespace playvane::engine
