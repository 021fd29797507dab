// A second file system for tests of a game on another drive than its library: a small tmpfs
// mounted at a folder, made only in the private mount namespace of testing/in_own_mount_namespace.sh
// as bind_mount.h's mounts are. No rename crosses from the library's file system into it.
//
// Threading: a TmpfsMount belongs to one test.
#pragma once

#include <filesystem>

#include "playvane/testing/bind_mount.h"

namespace playvane::testing {

// A 64 MiB tmpfs at `target` (an existing folder).
class TmpfsMount : public ScopedMount {
 public:
  explicit TmpfsMount(const std::filesystem::path& target)
      : ScopedMount(target, "tmpfs", "tmpfs", 0, "size=64m,mode=0755", "mounting a tmpfs at " + target.string()) {}
};

}  // namespace playvane::testing
