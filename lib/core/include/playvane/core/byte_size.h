// A count of bytes as a player reads it in a message.
#pragma once

#include <cstdint>
#include <string>

namespace playvane::core {

// Decimal units, as drives are sold and as file managers show them (1 kB = 1,000 bytes, up to TB):
// one decimal below 10 of the unit, whole numbers from 10 up, always rounded down, so that the
// text never claims more than there is ("33 MB" for 33.55 MB, "9.9 MB" for 9.99 MB, "999 kB" for
// 999,999 bytes); below 1 kB the bytes themselves ("512 bytes", "1 byte").
std::string byte_size_text(std::uint64_t bytes);

}  // namespace playvane::core
