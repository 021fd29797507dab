// A count of bytes as a player reads it in a message.
#pragma once

#include <cstdint>
#include <string>

namespace playvane::core {

// Which way a figure is rounded: down for room there is ("16 MB is free" for 16.7 MB), up for room
// the player must find ("needs 11 MB" for 10.4 MB), so that neither tells of room that is not there.
enum class Rounding { Down, Up };

// Decimal units, as drives are sold and as file managers show them (1 kB = 1,000 bytes, up to TB):
// one decimal below 10 of the unit, whole numbers from 10 up ("33 MB" for 33.55 MB rounded down,
// "9.9 MB" for 9.99 MB; rounded up, "34 MB" and "10 MB", and "1.0 MB" for 999,001 bytes, where a
// figure carries into the next unit); below 1 kB the bytes themselves ("512 bytes", "1 byte").
std::string byte_size_text(std::uint64_t bytes, Rounding rounding = Rounding::Down);

}  // namespace playvane::core
