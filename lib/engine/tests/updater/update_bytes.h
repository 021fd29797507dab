// Downloads for the updater's tests that pass its payload check: `n` bytes that start with the
// ELF header of the running test program (an executable for this machine) and go on with
// random bytes; and the start of a Debian package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "playvane/testing/temp_dir.h"

namespace playvane::engine::updater::testing {

// The first 64 bytes of /proc/self/exe, then random bytes of `seed` up to `n` (at least 64).
inline std::string program_bytes(std::size_t n, std::uint64_t seed) {
  std::string out = playvane::testing::read_bytes("/proc/self/exe").substr(0, 64);
  out += playvane::testing::random_bytes(n > out.size() ? n - out.size() : 0, seed);
  return out;
}

// An ar archive whose first member is debian-binary ("2.0\n"), as dpkg-deb writes it.
inline std::string debian_package_bytes() {
  return std::string("!<arch>\n") + "debian-binary   1700000000  0     0     100644  4         `\n" + "2.0\n";
}

}  // namespace playvane::engine::updater::testing
