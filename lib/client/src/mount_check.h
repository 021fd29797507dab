// Telling whether an entry of a folder tree lies on another mount than the tree's root.
//
// A player may mount a folder of their own (saves, mods) or a single file inside a game's folder,
// or a whole disk at the game's folder. A walk that deletes or lists the game's files stops at such
// a mount: what is there belongs to someone else.
//
// The test is the mount id (statx with STATX_MNT_ID) of the entry against that of the root. A
// change of st_dev is no test: a bind mount from the same file system keeps st_dev, and a btrfs
// subvolume or an overlayfs changes it without being a mount.
//
// Threading: a MountCheck is read-only after it is made; any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>

namespace playvane::client {

class MountCheck {
 public:
  // For a walk from the open folder `root`: 0 or an errno value (from statx, or from reading
  // /proc/self/mountinfo where the kernel gives no mount ids).
  static int for_root(int root, MountCheck& out);

  // Whether the entry `name` of the open folder `dir`, whose statx (asked for with
  // kStatxMask) is `st`, is a mount point other than the root's mount.
  bool is_mount(int dir, const char* name, const struct statx& st) const;

  // Whether the open folder `fd` (just opened below the root) lies on another mount: a mount
  // made since the entry was looked at, or an automount its opening set off.
  bool is_other_mount(int fd) const;

  static constexpr unsigned kStatxMask = STATX_TYPE | STATX_MNT_ID;
  // Flags for every statx of an entry: a link is looked at, not followed, and an automount point
  // is not mounted by the look.
  static constexpr int kStatxFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

 private:
  bool listed(const std::string& path) const { return mount_points_.contains(path); }

  std::uint64_t root_mount_id_ = 0;
  // Kernels before 5.8 give no mount id. Then the mount points of /proc/self/mountinfo stand in
  // (read once per walk), and an entry is a mount when its path is one of them; where the table
  // cannot be read, the walk fails rather than guess. Nothing cheaper is safe: st_dev misses a bind
  // mount of the same file system, the case most likely inside a game's folder.
  bool by_mount_ids_ = true;
  std::set<std::string> mount_points_;
};

// Adds to `out` where each mount of this process's mount table stands (the fifth field of each
// line of /proc/self/mountinfo), as the kernel names the paths. Reads no file system but /proc.
// 0 or an errno value.
int read_mount_points(std::set<std::string>& out);

// Tests only: behave as on a kernel without mount ids, so that the mountinfo path is exercised.
void ignore_mount_ids_for_testing(bool ignore);

}  // namespace playvane::client
