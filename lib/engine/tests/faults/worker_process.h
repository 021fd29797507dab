// The fault tests' second launcher: engine_fault_worker started in a process group of its own,
// its standard output kept in a file, ended with SIGKILL or waited for with a deadline.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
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
  // The exit code once it ends, none when `deadline` passes first (the process is then killed).
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
    return std::nullopt;
  }
  // What it printed so far.
  std::string output() const { return playvane::testing::read_bytes(out_); }

 private:
  std::filesystem::path out_;
  pid_t pid_ = 0;
};

}  // namespace playvane::engine::test
