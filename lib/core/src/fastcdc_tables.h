// The FastCDC 2020 reference tables (generated into fastcdc_tables.cc).
#pragma once

#include <cstdint>

namespace playvane::core::fastcdc {

// One pseudo-random value per byte value.
extern const std::uint64_t kGear[256];
// kGear[i] << 1, for testing the first position of a pair before the second is added.
extern const std::uint64_t kGearShifted[256];
// kMasks[n] has n bits set (n >= 5; the first five are padding).
extern const std::uint64_t kMasks[26];

}  // namespace playvane::core::fastcdc
