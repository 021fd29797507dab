// Which boot a running.json record was written in.
#pragma once

#include <optional>

#include "playvane/engine/running_game.h"

namespace playvane::engine {

// Whether the record is of this boot: by its boot id, or, in a record of an earlier launcher that
// has none, by its leader's start in seconds, which cannot be before this boot began (pids start
// again at each boot). None when that cannot be read.
std::optional<bool> of_this_boot(const RunRecord& record);

// The record names another boot by its boot id: its game ended with that boot. (A record of an
// earlier launcher could show that only by the wall clock, which may be stepped back.)
bool of_another_boot(const RunRecord& record);

}  // namespace playvane::engine
