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

}  // namespace
}  // namespace playvane::core
