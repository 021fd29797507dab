// Putting a verified launcher update in place of the running program, and starting it.
//
// The new executable is written beside the old one under a temporary name (created exclusively,
// never through a symbolic link), flushed to disk with mode 0755, then renamed over the old one,
// so the program at that path is at every moment either the old build or the whole new one. A
// failure at any step leaves the old program as it was and removes the temporary file.
//
// The running process keeps executing the old build (its file stays open until the process
// ends); restart() starts the new one as a process of its own and ends the old one. The GTK shell
// does its own clean-up between the two.
//
// The new program is not the old process image over again: the games the old one started stay
// children of the old process, and only its end hands them to the system, which reaps them when
// they end; the new program finds them again by their records. It starts with none of the old
// one's descriptors, once the old one has ended, so every lock and socket the old one held is
// free for it.
//
// Threading: install_update may run on any thread; restart must be the last thing the process
// does (it ends the whole process, every thread included).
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

// The arguments the process was started with, the program name first, as `cmdline` lists them
// (a /proc/<pid>/cmdline). A file that fails to read, even half-way, is an error naming it.
Result<std::vector<std::string>, core::MessageError> running_arguments(
    const std::filesystem::path& cmdline = "/proc/self/cmdline");

// Replaces `executable` (symbolic links followed to the real file) with `bytes`. Errors name the
// folder or file and the system's reason, e.g. "can't write the new version into /opt/playvane:
// Permission denied".
Status<core::MessageError> install_update(const std::filesystem::path& executable,
                                          std::span<const std::uint8_t> bytes);

// Starts `executable` with `arguments` (arguments[0] is the program name it sees) and this
// process's environment as a new process, then ends this one with exit status 0; the new process
// runs the executable once this one has ended, with only standard input, output and error open
// and no signal blocked. Returns only when it cannot be started, with the reason ("can't start
// {executable}: {reason}"); nothing has changed then.
core::MessageError restart(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace playvane::engine::updater
