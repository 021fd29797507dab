// Semantic versions (semver.org 2.0) as the launcher's updater reads and orders them: the
// running version against the one a feed offers.
//
// Order: major, minor and patch numerically; then a version without pre-release ranks above the
// same version with one; pre-releases compare identifier by identifier (numeric ones as numbers,
// below alphanumeric ones, which compare bytewise; a shorter list ranks below a longer one that
// starts the same); when all that is equal, no build metadata ranks below some, and two build
// texts compare bytewise. So two versions are equal only when their texts are.
//
// Threading: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::engine::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // the build metadata after '+'; empty when none

  // "1.2.3-rc.1+abc"
  std::string text() const;
  friend bool operator==(const Version&, const Version&) = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no leading 'v', no blanks, no leading zeros
// in numbers or numeric pre-release identifiers, no empty identifiers. The error names the
// version and what is wrong with it.
Result<Version, core::MessageError> parse_version(std::string_view text);

// Negative, zero or positive as a orders below, equal to or above b (the order above).
int compare_versions(const Version& a, const Version& b);

// Whether `offered` is an update for `running`: strictly greater. Equal or older is not, so the
// updater never downgrades.
inline bool is_newer(const Version& offered, const Version& running) {
  return compare_versions(offered, running) > 0;
}

}  // namespace playvane::engine::updater
