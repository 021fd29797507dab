// A second file system for tests of a game on another drive than its library: a small tmpfs
// mounted at a folder, made only in the private mount namespace of testing/in_own_mount_namespace.sh
// as bind_mount.h's mounts are. No rename crosses from the library's file system into it.
//
// Threading: a TmpfsMount belongs to one test.
#pragma once

#include <filesystem>
#include <string>

#include "playvane/testing/bind_mount.h"

namespace playvane::testing {

// A tmpfs at `target` (an existing folder), 64 MiB unless `options` (tmpfs's mount options, such
// as "size=1m,nr_inodes=40") say otherwise.
class TmpfsMount : public ScopedMount {
 public:
  explicit TmpfsMount(const std::filesystem::path& target, const std::string& options = "size=64m")
      : ScopedMount(target, "tmpfs", "tmpfs", 0, (options + ",mode=0755").c_str(),
                    "mounting a tmpfs (" + options + ") at " + target.string()) {}
};

}  // namespace playvane::testing
