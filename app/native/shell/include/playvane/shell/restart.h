// Starting the program again with the arguments it was started with.
#pragma once

#include <string>
#include <vector>

namespace playvane::shell {

// The executable and the arguments of this process, read at start-up before anything can
// replace the file (a launcher update renames a new build over it).
struct LaunchCommand {
  std::string executable;
  std::vector<std::string> arguments;  // the program name first
};

// Reads /proc/self for the running process. Empty `executable` when it cannot be read.
LaunchCommand current_launch_command();

// Starts `command` as a new process and ends this one with status 0 (engine::updater::restart).
// Writes the reason to standard error and ends the process with status 1 when the new one cannot
// be started. Never returns.
[[noreturn]] void restart_process(const LaunchCommand& command);

}  // namespace playvane::shell
