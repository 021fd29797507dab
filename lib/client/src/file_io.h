// Small blocking file helpers shared by the installer's steps. Each returns 0 or an errno value.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "playvane/core/result.h"

#include "playvane/core/text.h"
#include "playvane/core/unique_fd.h"

namespace playvane::client {

// Writes every byte, retrying short and interrupted writes.
int write_all(int fd, const void* data, std::size_t n);
// The whole file, or none when it does not exist. Read with read(2), never through a stream: a
// read that fails half-way (a drive pulled after the open, a /proc file of a process gone) is its
// errno value here, where a stream's buffer would throw past every caller.
Result<std::optional<std::string>, int> read_whole_file(const std::filesystem::path& path);
// Reads exactly n bytes at offset; ENODATA when the file ends first.
int pread_exact(int fd, void* data, std::size_t n, std::uint64_t offset);
// fsync (or `call` in its place), repeated while interrupted by a signal.
int fsync_retry(int fd, int (*call)(int) = &::fsync);
// The permission bits of `mode` with the three execute bits cleared, then set again for an
// executable file: the one rule for every executable flag the installer gives.
mode_t with_execute_bits(mode_t mode, bool executable);
// Sets the open file's permission bits to with_execute_bits of its current ones.
int set_executable_bits(int fd, bool executable);
// Creates a folder with its missing parents (mode 0o777 before the umask).
int make_dirs(const std::filesystem::path& dir);
// Opens `name` (relative to the folder `dir`, or AT_FDCWD) as a new file for writing: whatever
// stands at the name first (a leftover of an earlier attempt, or a link, which is removed itself)
// is unlinked, then the file is created exclusively without following a link, with `mode` before
// the umask.
int create_new_at(int dir, const char* name, mode_t mode, core::UniqueFd& out);
using core::lossy_utf8;
using core::UniqueFd;

}  // namespace playvane::client
