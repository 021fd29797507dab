// Bind mounts for tests of what the launcher does where a player has mounted something inside a
// game's folder. They are made only in the private mount namespace that
// testing/in_own_mount_namespace.sh starts a test program in, so that a run started any other way
// never mounts over the machine's folders; the test then skips with the reason.
//
// Threading: a BindMount belongs to one test.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace playvane::testing {

// Empty where this process may mount; else why not, for GTEST_SKIP.
inline std::string why_no_mounts() {
  const char* outer = std::getenv("PLAYVANE_TEST_OUTER_MOUNTS");
  if (outer == nullptr || *outer == '\0') {
    return "mounts are made only in the namespace of testing/in_own_mount_namespace.sh (ctest runs it)";
  }
  std::error_code ec;
  const std::string own = std::filesystem::read_symlink("/proc/self/ns/mnt", ec).string();
  if (own.empty() || own == outer) return "still in the machine's mount namespace: nothing is mounted here";
  return {};
}

// `source` (a folder or a file) bind-mounted at `target` until dropped. Check mounted() and skip
// with error() where the mount was refused.
class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
    error_ = why_no_mounts();
    if (!error_.empty()) return;
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = "mounting " + source.string() + " at " + target.string() + " was refused: " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  // Detached rather than unmounted: a test that failed half-way may still hold a descriptor there.
  ~BindMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path target_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace playvane::testing
