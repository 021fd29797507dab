// Comparing library folders as paths, without touching the disk.
#pragma once

#include <string_view>

namespace playvane::engine {

// Whether two paths have the same components: a leading '/' is a root component; empty
// components (repeated or trailing '/') are skipped, and so is every "." except one at the very
// start of a relative path; ".." is an ordinary component; no case folding.
bool same_library_path(std::string_view a, std::string_view b);

}  // namespace playvane::engine
