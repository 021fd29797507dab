// One of our FUSE daemons for tests (testing/src/passthrough_calls.h: sizeless_fuse, slow_fuse)
// mounted at a folder, passing every call through to a backing folder beside it. Mounted only in
// the private mount namespace of testing/in_own_mount_namespace.sh, as bind_mount.h's mounts are;
// elsewhere the test skips with error(). Tests use the drives made of it: sizeless_drive.h,
// slow_drive.h.
//
// Threading: a PassthroughDrive belongs to one test, and is made on a thread that outlives it (the
// test's own): the daemon is killed when the thread that started it ends.
#pragma once

#include <linux/magic.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "playvane/testing/bind_mount.h"

extern char** environ;

namespace playvane::testing {

class PassthroughDrive {
 public:
  // Mounts the drive at `target` (an existing folder, named without a trailing '/') over the
  // folder "<target>.backing" beside it, made here: the daemon `program` started as
  // `program <this pid> <arguments>... <backing folder> <target> -f`.
  PassthroughDrive(std::string program, std::vector<std::string> arguments, const std::filesystem::path& target)
      : program_(std::move(program)), arguments_(std::move(arguments)), target_(target) {
    error_ = why_no_mounts();
    if (!error_.empty()) return;
    const std::filesystem::path backing = backing_folder();
    std::error_code ec;
    std::filesystem::create_directories(backing, ec);
    if (ec) {
      error_ = "cannot make " + backing.string() + ": " + ec.message();
      return;
    }
    struct stat below {};
    if (::stat(target_.c_str(), &below) != 0) {
      error_ = "cannot stat " + target_.string() + ": " + std::strerror(errno);
      return;
    }
    below_ = below.st_dev;
    if (!start(backing)) return;
    // As long as the daemon takes to start, which on a busy machine may be most of a second.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!is_ours()) {
      int status = 0;
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        error_ = name() + " ended before its mount was there (" + describe(status) + ")";
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = name() + " did not mount " + target_.string() + " in " + std::to_string(kPatience.count()) + " s";
        stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mounted_ = true;
  }

  // Detached rather than unmounted, as ScopedMount's: a test that failed half-way may still hold
  // a descriptor there. The daemon is then ended rather than left to end with the mount's last
  // user, which that descriptor would keep; the calls through it then fail with ENOTCONN.
  ~PassthroughDrive() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    stop();
  }
  PassthroughDrive(const PassthroughDrive&) = delete;
  PassthroughDrive& operator=(const PassthroughDrive&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Where the drive keeps its files: the same files as under the mount, seen without the daemon.
  std::filesystem::path backing_folder() const { return target_.parent_path() / (target_.filename().string() + ".backing"); }

 private:
  static constexpr std::chrono::seconds kPatience{30};

  // Whether a FUSE mount, not the folder's own file system (which may be FUSE too), is at the folder.
  bool is_ours() const {
    struct stat at {};
    struct statfs st {};
    return ::stat(target_.c_str(), &at) == 0 && at.st_dev != below_ && ::statfs(target_.c_str(), &st) == 0 &&
           st.f_type == FUSE_SUPER_MAGIC;
  }

  static std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
  }

  // The daemon in the foreground (-f), as this process's child; it gets none of this process's
  // descriptors beyond the standard three (a socket or file of the test held open by the daemon
  // would outlive the test's own close).
  bool start(const std::filesystem::path& backing) {
    const std::string parent = std::to_string(::getpid());
    std::vector<std::string> words = {program_, parent};
    words.insert(words.end(), arguments_.begin(), arguments_.end());
    words.insert(words.end(), {backing.string(), target_.string(), "-f"});
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int err = ::posix_spawn(&daemon_, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      daemon_ = -1;
      error_ = "cannot start " + program_ + ": " + std::strerror(err);
      return false;
    }
    return true;
  }

  // Ends the daemon. Killing it loses nothing: every call it answered had reached the backing
  // folder before the answer (no write-back cache), and a kill, unlike SIGTERM, does not have
  // libfuse try to unmount a folder that was detached already.
  void stop() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGKILL);  // never reaped before this, so the number is still the daemon's
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    // A daemon that mounted only after the deadline left its mount behind, dead (its calls fail
    // with ENOTCONN): detached here.
    struct stat st {};
    if (!mounted_ && ::stat(target_.c_str(), &st) != 0 && errno == ENOTCONN) {
      ::umount2(target_.c_str(), MNT_DETACH);
    }
  }

  std::string name() const { return std::filesystem::path(program_).filename().string(); }

  std::string program_;
  std::vector<std::string> arguments_;
  std::filesystem::path target_;
  std::string error_;
  bool mounted_ = false;
  pid_t daemon_ = -1;
  dev_t below_ = 0;  // the folder's device before the mount
};

}  // namespace playvane::testing
