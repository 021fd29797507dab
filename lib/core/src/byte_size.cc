#include "playvane/core/byte_size.h"

#include <iterator>

namespace playvane::core {

namespace {

// bytes / step, rounded the given way.
std::uint64_t steps_of(std::uint64_t bytes, std::uint64_t step, Rounding rounding) {
  return bytes / step + (rounding == Rounding::Up && bytes % step != 0 ? 1 : 0);
}

}  // namespace

std::string byte_size_text(std::uint64_t bytes, Rounding rounding) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  std::uint64_t per_unit = 1000;
  // Chosen on the whole count, before any rounding: rounding down never carries into the next unit.
  while (unit + 1 < std::size(kUnits) && bytes / per_unit >= 1000) {
    per_unit *= 1000;
    ++unit;
  }
  // Rounded up, 999.x of a unit is 1.0 of the next.
  if (steps_of(bytes, per_unit, rounding) >= 1000 && unit + 1 < std::size(kUnits)) {
    per_unit *= 1000;
    ++unit;
  }
  if (bytes / per_unit >= 10) return std::to_string(steps_of(bytes, per_unit, rounding)) + " " + kUnits[unit];
  const std::uint64_t tenths = steps_of(bytes, per_unit / 10, rounding);
  // Rounded up, 9.9x is 10, a whole number as any from 10 up.
  if (tenths >= 100) return std::to_string(tenths / 10) + " " + kUnits[unit];
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

}  // namespace playvane::core
