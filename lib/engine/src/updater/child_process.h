// Starting the package tools (dpkg-query, pkexec apt-get) and waiting for them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::engine::updater {

// Starts `argv` (argv[0] a full path) with standard input from /dev/null and both outputs into
// `output`, with the default signal mask and dispositions whatever this process's threads
// changed. Gives the pid. The output goes to a file rather than a pipe, so that the answer never
// depends on every copy of a pipe's write end being closed (the window's own processes start
// beside these at any moment).
Result<pid_t, core::MessageError> start_child(const std::vector<std::string>& argv, int output);

// Waits for the child `pid` and gives its wait status.
int wait_for_child(pid_t pid);

}  // namespace playvane::engine::updater
