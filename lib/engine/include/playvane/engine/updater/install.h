// Putting a verified launcher update in place of the running program, and starting it.
//
// The new executable is written beside the old one under a temporary name (created exclusively,
// never through a symbolic link), flushed to disk with mode 0755, then renamed over the old one,
// so the program at that path is at every moment either the old build or the whole new one. A
// failure at any step leaves the old program as it was and removes the temporary file.
//
// The running process keeps executing the old build (its file stays open until the process
// ends); restart() replaces the process with the new one. The GTK shell does its own clean-up
// between the two.
//
// Threading: install_update may run on any thread; restart must be the last thing the process
// does (it replaces the whole process image, every thread included).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::engine::updater {

// The file to replace: the AppImage file when the program runs as one ($APPIMAGE), else the
// target of /proc/self/exe. Take it before installing: once the file is replaced, /proc/self/exe
// names a deleted file (a " (deleted)" ending is removed here all the same).
Result<std::filesystem::path, core::MessageError> running_executable();

// The arguments the process was started with, the program name first (/proc/self/cmdline).
Result<std::vector<std::string>, core::MessageError> running_arguments();

// Replaces `executable` (symbolic links followed to the real file) with `bytes`. Errors name the
// folder or file and the system's reason, e.g. "can't write the new version into /opt/playvane:
// Permission denied".
Status<core::MessageError> install_update(const std::filesystem::path& executable,
                                          std::span<const std::uint8_t> bytes);

// Starts `executable` with `arguments` (arguments[0] is the program name it sees) in place of
// the current process. Descriptors other than standard input, output and error are closed in
// the new program. Returns only when that cannot be done, with the reason.
core::MessageError restart(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace playvane::engine::updater
