#include "mount_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace playvane::client {

namespace {

std::atomic<bool> g_ignore_mount_ids{false};

// mountinfo writes a space, tab, newline and backslash in a path as \040, \011, \012 and \134.
std::string unescape_mountinfo(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The path of an open descriptor as this process's mount table names paths; empty if unknown.
std::string path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

int read_mount_points(std::set<std::string>& out) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return errno != 0 ? errno : ENOENT;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (fields) out.insert(unescape_mountinfo(field));
  }
  return in.bad() ? EIO : 0;
}

void ignore_mount_ids_for_testing(bool ignore) { g_ignore_mount_ids.store(ignore); }

int MountCheck::for_root(int root, MountCheck& out) {
  struct statx st {};
  if (::statx(root, "", AT_EMPTY_PATH, kStatxMask, &st) != 0) return errno;
  out.by_mount_ids_ = (st.stx_mask & STATX_MNT_ID) != 0 && !g_ignore_mount_ids.load();
  out.root_mount_id_ = st.stx_mnt_id;
  if (out.by_mount_ids_) return 0;
  return read_mount_points(out.mount_points_);
}

bool MountCheck::is_mount(int dir, const char* name, const struct statx& st) const {
  if (by_mount_ids_) {
    // No id for this entry where the root had one: kept rather than guessed at.
    if ((st.stx_mask & STATX_MNT_ID) == 0) return true;
    return st.stx_mnt_id != root_mount_id_;
  }
  const std::string folder = path_of(dir);
  // A folder whose path cannot be told: its entries cannot be told from mount points either.
  if (folder.empty()) return true;
  return listed(folder == "/" ? folder + name : folder + "/" + name);
}

bool MountCheck::is_other_mount(int fd) const {
  if (by_mount_ids_) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, kStatxMask, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0) return true;
    return st.stx_mnt_id != root_mount_id_;
  }
  const std::string path = path_of(fd);
  return path.empty() || listed(path);
}

}  // namespace playvane::client
