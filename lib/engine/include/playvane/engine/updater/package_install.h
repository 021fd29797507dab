// Installing a launcher update that comes as a Debian package: the system's package tool runs
// with administrator rights, which polkit grants after asking for the password in the desktop's
// own dialog.
//
// The package is written to a new private folder (mode 0700, a random name under $TMPDIR or
// /tmp), so no other user can put a file of their own in its place; the tool is started from an
// argument vector (no shell) with the package file's path as its last argument, its output kept
// in that folder for the error text; the folder is removed whatever happens.
//
// The default tool is apt-get rather than dpkg -i: apt-get installs a dependency the new version
// added, or changes nothing when it cannot, where dpkg would unpack the new program and leave the
// package half-configured.
//
// Threading: blocks its thread until the tool ends (the password dialog included).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::engine::updater {

// pkexec's status when the password dialog was dismissed, and when rights were not granted.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// The default for UpdaterOptions::package_command.
std::vector<std::string> default_package_command();

// Runs `command` followed by the path of a file holding `package` (named "playvane-update.deb")
// and waits for it. Errors: "the password dialog was dismissed" (status 126); "administrator rights
// weren't granted" (127); "the package tool exited with status {}" or "the package tool was
// stopped by signal {}"; each other than the first followed by ": " and the tool's last line of
// output when there is one. And "can't start {program}: {reason}", "can't make a folder for the
// update in {folder}: {reason}", "can't write the update to {file}: {reason}".
Status<core::MessageError> install_package(std::span<const std::uint8_t> package,
                                           const std::vector<std::string>& command);

}  // namespace playvane::engine::updater
