// A second file system for tests of a game on another drive than its library: a small tmpfs
// mounted at a folder, made only in the private mount namespace of testing/in_own_mount_namespace.sh
// as bind_mount.h's mounts are. No rename crosses from the library's file system into it.
//
// Threading: a TmpfsMount belongs to one test.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "playvane/testing/bind_mount.h"

namespace playvane::testing {

// A tmpfs at `target` (an existing folder) until dropped. Check mounted() and skip with error()
// where the mount was refused.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::filesystem::path& target) : target_(target) {
    error_ = why_no_mounts();
    if (!error_.empty()) return;
    if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
      error_ = "mounting a tmpfs at " + target.string() + " was refused: " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  // Detached rather than unmounted: a test that failed half-way may still hold a descriptor there.
  ~TmpfsMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path target_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace playvane::testing
