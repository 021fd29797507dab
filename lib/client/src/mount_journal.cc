#include "mount_journal.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "file_flusher.h"

namespace playvane::client {

namespace {

// The kernel's name of the block device `dev` ("loop0", "sda1", "dm-0"); none where neither /sys
// nor /proc tells.
std::optional<std::string> device_name(dev_t dev) {
  const std::string numbers = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  // A link to the device's folder in /sys/devices, which is named as the device is.
  char target[4096];
  const ssize_t n = ::readlink(("/sys/dev/block/" + numbers).c_str(), target, sizeof target - 1);
  if (n > 0) {
    const std::string link(target, static_cast<std::size_t>(n));
    const std::size_t slash = link.rfind('/');
    std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    if (!name.empty()) return name;
  }
  // "major minor #blocks name", under a heading line.
  std::ifstream partitions("/proc/partitions");
  std::string line;
  while (std::getline(partitions, line)) {
    std::istringstream fields(line);
    unsigned long maj = 0, min = 0, blocks = 0;
    std::string name;
    if (fields >> maj >> min >> blocks >> name && maj == major(dev) && min == minor(dev)) return name;
  }
  return std::nullopt;
}

// What the ext4 driver says of the journal of the file system on `device`: true or false, or
// none where its sysfs folder cannot be read (no /sys, or an older kernel without the entry).
std::optional<bool> ext4_sysfs_journal(const std::string& device) {
  std::ifstream task("/sys/fs/ext4/" + device + "/journal_task");
  std::string said;
  if (!task || !std::getline(task, said)) return std::nullopt;
  return said != "<none>";
}

// Whether jbd2 keeps a journal for the file system on `device`: its entry is "<device>-<inode>"
// for a journal inside the file system.
bool jbd2_journal(const std::string& device) {
  DIR* folder = ::opendir("/proc/fs/jbd2");
  if (folder == nullptr) return false;
  const std::string prefix = device + "-";
  bool found = false;
  while (const dirent* entry = ::readdir(folder)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) {
      found = true;
      break;
    }
  }
  ::closedir(folder);
  return found;
}

}  // namespace

bool journal_commits_in_order(int folder) {
  struct statfs type {};
  if (fstatfs_call.load()(folder, &type) != 0) return false;
  switch (static_cast<std::uint32_t>(type.f_type)) {
    case XFS_SUPER_MAGIC:
      return true;
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
      break;
    default:
      return false;
  }
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  const auto device = device_name(st.st_dev);
  if (!device) return false;
  if (const auto said = ext4_sysfs_journal(*device)) return *said;
  return jbd2_journal(*device);
}

}  // namespace playvane::client
