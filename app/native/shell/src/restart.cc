/*
 * Records how this process was started and starts it again in its place.
 */
#include "playvane/shell/restart.h"

#include <cstdio>
#include <cstdlib>

#include "playvane/engine/updater/install.h"

namespace playvane::shell {

LaunchCommand current_launch_command() {
  LaunchCommand command;
  // A part that can't be read stays empty rather than failing the call.
  if (auto exe = engine::updater::running_executable(); exe.ok()) command.executable = exe->string();
  if (auto args = engine::updater::running_arguments(); args.ok()) command.arguments = std::move(*args);
  return command;
}

void restart_process(const LaunchCommand& command) {
  // Buffered output is flushed first, since _Exit runs no cleanup. If restart returns, its error
  // is printed and the process ends with status 1.
  std::fflush(nullptr);
  const auto error = engine::updater::restart(command.executable, command.arguments);
  std::fprintf(stderr, "can't restart Playvane: %s\n", error.text().c_str());
  std::_Exit(1);
}

}  // namespace playvane::shell
