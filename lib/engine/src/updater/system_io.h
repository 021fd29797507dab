// The updater's small system helpers: an error from an errno value, and a whole-buffer write.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "playvane/core/message_error.h"

namespace playvane::engine::updater {

// "{what}: {the system's reason}".
inline core::MessageError os_error(std::string what, int err) {
  return core::MessageError(std::strerror(err)).context(std::move(what));
}

// Writes every byte, retrying after signals; false with errno set when a write fails (EIO for a
// write that makes no progress).
inline bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace playvane::engine::updater
