// Small blocking file helpers shared by the installer's steps. Each returns 0 or an errno value.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace playvane::client {

// Writes every byte, retrying short and interrupted writes.
int write_all(int fd, const void* data, std::size_t n);
// Reads exactly n bytes at offset; ENODATA when the file ends first.
int pread_exact(int fd, void* data, std::size_t n, std::uint64_t offset);
// fsync, repeated while interrupted by a signal.
int fsync_retry(int fd);
// Sets the permission bits to the current ones with 0o111 cleared, plus 0o111 when executable.
int set_executable_bits(int fd, bool executable);
// Creates a folder with its missing parents (mode 0o777 before the umask).
int make_dirs(const std::filesystem::path& dir);
// The text form of a path component or path: invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace playvane::client
