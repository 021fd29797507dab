// The fault tests' second launcher: engine_fault_worker started in a process group of its own,
// its standard output kept in a file, ended with SIGKILL or waited for with a deadline.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "playvane/testing/temp_dir.h"

extern char** environ;

namespace playvane::engine::test {

class WorkerProcess {
 public:
  // `action` is the worker's third argument ("update", "uninstall", "download-again", …); none for
  // an install.
  WorkerProcess(const std::filesystem::path& data_dir, const std::string& slug, std::filesystem::path out,
                const std::string& action = {})
      : out_(std::move(out)) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::string program = ENGINE_FAULT_WORKER, dir = data_dir.string(), game = slug, what = action;
    char* argv[] = {program.data(), dir.data(), game.data(), what.empty() ? nullptr : what.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &files, &attr, argv, environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
  }
  ~WorkerProcess() { kill(); }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // SIGKILL to the whole group, then the leader reaped.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  // The exit code once it ends, for as long as it moves (its processor time or its reads and
  // writes grow): none once it has stood still for `stall` (the process is then killed). The
  // worker ends on its own once its job stops moving; this catches a worker that hangs before.
  std::optional<int> wait_exit(std::chrono::milliseconds stall = std::chrono::seconds(60)) {
    std::string seen = activity();
    auto moved = std::chrono::steady_clock::now();
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      const auto now = std::chrono::steady_clock::now();
      if (std::string mark = activity(); mark != seen) {
        seen = std::move(mark);
        moved = now;
      } else if (now - moved > stall) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
    return std::nullopt;
  }
  // What it printed so far.
  std::string output() const { return playvane::testing::read_bytes(out_); }

 private:
  // The process's processor time (utime and stime, after the parenthesised name in
  // /proc/<pid>/stat) and its bytes read and written (/proc/<pid>/io): what changes while it works.
  std::string activity() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    const std::string stat = playvane::testing::read_bytes(proc + "/stat");
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    std::string field, times;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) times += field + " ";
    }
    return times + playvane::testing::read_bytes(proc + "/io");
  }

  std::filesystem::path out_;
  pid_t pid_ = 0;
};

}  // namespace playvane::engine::test
