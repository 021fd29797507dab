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

// A mount at `target` until dropped, made only where why_no_mounts() allows. Check mounted() and
// skip with error() where the mount was refused.
class ScopedMount {
 public:
  // Detached rather than unmounted: a test that failed half-way may still hold a descriptor there.
  ~ScopedMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 protected:
  // mount(2) with these arguments; `what` names the mount in the error ("mounting … at …").
  ScopedMount(const std::filesystem::path& target, const char* source, const char* type, unsigned long flags,
              const char* data, const std::string& what)
      : target_(target) {
    error_ = why_no_mounts();
    if (!error_.empty()) return;
    if (::mount(source, target.c_str(), type, flags, data) != 0) {
      error_ = what + " was refused: " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }

 private:
  std::filesystem::path target_;
  std::string error_;
  bool mounted_ = false;
};

// `source` (a folder or a file) bind-mounted at `target`.
class BindMount : public ScopedMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target)
      : ScopedMount(target, source.c_str(), nullptr, MS_BIND, nullptr,
                    "mounting " + source.string() + " at " + target.string()) {}
};

}  // namespace playvane::testing
