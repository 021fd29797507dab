// A small file system for the full-disk tests, without privileges on the host: a tmpfs of a few
// MiB mounted in a user and mount namespace of its own (`unshare -rm`), held by a process that
// sleeps until the test ends it. The test reaches the mount through /proc/PID/root, which
// resolves paths in that process's namespace, so the engine writes to a disk that really fills.
//
// Where user namespaces are not allowed, mounted() is false and reason() says why.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "playvane/testing/temp_dir.h"
#include "worker_process.h"

namespace playvane::engine::test {

class SmallDisk {
 public:
  // `folder` must exist; it becomes the mount point inside the namespace.
  SmallDisk(const std::filesystem::path& folder, std::size_t mib) {
    const std::filesystem::path out = folder.parent_path() / (folder.filename().string() + ".out");
    const std::string script = "mount -t tmpfs -o size=" + std::to_string(mib) + "m tmpfs '" + folder.string() +
                               "' && echo ready && exec sleep 3600";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    std::string unshare = "unshare", flags = "-rm", sh = "/bin/sh", c = "-c", body = script;
    char* argv[] = {unshare.data(), flags.data(), sh.data(), c.data(), body.data(), nullptr};
    if (posix_spawnp(&pid_, "unshare", &files, nullptr, argv, environ) != 0) {
      pid_ = 0;
      reason_ = "the unshare program is not there";
    }
    posix_spawn_file_actions_destroy(&files);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      const std::string said = playvane::testing::read_bytes(out);
      if (said.starts_with("ready\n")) {
        root_ = "/proc/" + std::to_string(pid_) + "/root" + folder.string();
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        reason_ = "no user and mount namespace here: " + said;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reason_.empty()) reason_ = "the mount did not come up";
  }
  ~SmallDisk() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return !root_.empty(); }
  const std::string& reason() const { return reason_; }
  // The mount as this process reaches it.
  const std::filesystem::path& root() const { return root_; }

 private:
  pid_t pid_ = 0;
  std::filesystem::path root_;
  std::string reason_;
};

}  // namespace playvane::engine::test
