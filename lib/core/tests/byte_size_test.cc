#include "playvane/core/byte_size.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace playvane::core {
namespace {

// The edges of each unit and of the decimal, where a figure rounded up or carried into the next
// unit would tell the player of room that is not there.
TEST(ByteSizeText, RoundsDownInDecimalUnitsWithOneDecimalBelowTen) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      {1999, "1.9 kB"},
      {9999, "9.9 kB"},
      {10000, "10 kB"},
      {999999, "999 kB"},
      {1000000, "1.0 MB"},
      {16777216, "16 MB"},  // 16 MiB, 16.7 MB
      {33554432, "33 MB"},  // 32 MiB, 33.5 MB
      {9999999999, "9.9 GB"},
      {999999999999, "999 GB"},
      {4000787030016, "4.0 TB"},  // a "4 TB" drive
      {std::numeric_limits<std::uint64_t>::max(), "18446744 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
}

// A figure the player must find room for is rounded up: read as rounded down, "this update needs
// 10 MB there and 10 MB is free" stood for an update that did not fit. Rounding up carries into a
// whole number and into the next unit.
TEST(ByteSizeText, RoundsUpWhereTheFigureMustNotFallShort) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      {1001, "1.1 kB"},
      {9901, "10 kB"},  // 9.901 kB: no "10.0"
      {10000, "10 kB"},
      {10001, "11 kB"},
      {999001, "1.0 MB"},  // 999.001 kB: no "1000 kB"
      {1000001, "1.1 MB"},
      {3670016, "3.7 MB"},    // 28 clusters of 128 KiB
      {10420224, "11 MB"},    // 10.42 MB
      {33554432, "34 MB"},    // 32 MiB
      {999999999999, "1.0 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "18446745 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_size_text(c.bytes, Rounding::Up), c.text) << c.bytes;
}

}  // namespace
}  // namespace playvane::core
