#include "playvane/core/byte_size.h"

#include <iterator>

namespace playvane::core {

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  std::uint64_t per_unit = 1000;
  // Chosen on the whole count, before any rounding: rounding down never carries into the next unit.
  while (unit + 1 < std::size(kUnits) && bytes / per_unit >= 1000) {
    per_unit *= 1000;
    ++unit;
  }
  const std::uint64_t whole = bytes / per_unit;
  if (whole >= 10) return std::to_string(whole) + " " + kUnits[unit];
  const std::uint64_t tenth = bytes / (per_unit / 10) % 10;
  return std::to_string(whole) + "." + std::to_string(tenth) + " " + kUnits[unit];
}

}  // namespace playvane::core
