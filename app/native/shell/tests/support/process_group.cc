/*
 * Starts a child in a process group of its own, with a merged environment, an optional standard
 * error file and one descriptor kept open across exec. The destructor kills the whole group and
 * reaps the child. wait_exit polls for the child's status.
 */
#include "support/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace playvane::shell::testing {

ProcessGroup::ProcessGroup(const Options& options) {
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> env;
  // The child gets this process's environment, overridden key by key by options.env. The map keeps
  // one entry per name.
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // These pointers point into env_text and args, which stay alive in the child's copy of memory
  // until execve.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, the death signal would never arrive, so the
    // child leaves at once.
    if (::getppid() != parent) ::_exit(127);
    // Clearing close-on-exec lets this descriptor survive execve.
    if (options.pass_fd >= 0) ::fcntl(options.pass_fd, F_SETFD, 0);
    if (!options.stderr_file.empty()) {
      const int fd = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // also here, so the group exists before we return
}

ProcessGroup::~ProcessGroup() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!reaped_) ::waitpid(pid_, nullptr, 0);
}

std::optional<int> ProcessGroup::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by a signal is reported as 128 plus the signal number; SIGKILL, for example,
      // gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace playvane::shell::testing
