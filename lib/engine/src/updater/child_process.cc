/*
 * Starts a program with its input from /dev/null and its output and errors sent to the given
 * descriptor, then waits for it; wait_for_child returns the raw waitpid status.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "playvane/core/text.h"
#include "system_io.h"

extern char** environ;

namespace playvane::engine::updater {

Result<pid_t, core::MessageError> start_child(const std::vector<std::string>& argv, int output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output, 1);
  ::posix_spawn_file_actions_adddup2(&actions, output, 2);
  // The child starts with no signal blocked and every signal at its default action, so none of the
  // caller's blocked or ignored signals carry over.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  const int err = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(os_error("can't start " + core::lossy_utf8(argv[0]), err));
  return pid;
}

int wait_for_child(pid_t pid) {
  int status = 0;
  // A wait cut short by a signal is retried; any other error returns status as 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace playvane::engine::updater
