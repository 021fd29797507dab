#include "safe_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "file_io.h"
#include "mount_check.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/text.h"

namespace playvane::client {

namespace fs = std::filesystem;

namespace {

// Read access is enough for a folder that is only a starting point for *at calls; O_NOFOLLOW makes
// a link fail with ELOOP, O_DIRECTORY makes any other non-folder fail with ENOTDIR.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// With create, a missing folder is made, and a file that is neither a folder nor a link (a stray
// file, a pipe) standing where one is needed is replaced by it, as a folder standing where a file
// goes is replaced by the file.
int open_dir_at(int parent, const std::string& name, bool create, core::UniqueFd& out) {
  int fd = ::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOTDIR && create) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    errno = ENOENT;
  }
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    fd = ::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW);
  }
  if (fd < 0) return errno;
  out.reset(fd);
  return 0;
}

// open_parent, and with `mount` given, open_parent_on_root_mount.
int walk_to_parent(const fs::path& root, std::string_view manifest_path, bool create, ParentDir& out,
                   fs::path* mount) {
  core::UniqueFd dir(::open(root.c_str(), kDirFlags));
  if (!dir.valid()) {
    if (errno != ENOENT || !create) return errno;
    if (const int err = make_dirs(root)) return err;
    dir.reset(::open(root.c_str(), kDirFlags));
    if (!dir.valid()) return errno;
  }
  MountCheck mounts;
  if (mount != nullptr) {
    if (const int err = MountCheck::for_root(dir.get(), mounts)) return err;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = manifest_path.find('/', start);
    std::string name(manifest_path.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      out.fd = std::move(dir);
      out.leaf = std::move(name);
      return 0;
    }
    core::UniqueFd next;
    if (int err = open_dir_at(dir.get(), name, create, next)) {
      // A link opened with O_DIRECTORY | O_NOFOLLOW may fail as "not a folder" rather than as a link.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return err;
    }
    if (mount != nullptr && mounts.is_other_mount(next.get())) {
      *mount = join_manifest_path(root, manifest_path.substr(0, slash));
      return EXDEV;
    }
    dir = std::move(next);
    start = slash + 1;
  }
}

}  // namespace

int open_parent(const fs::path& root, std::string_view manifest_path, bool create, ParentDir& out) {
  return walk_to_parent(root, manifest_path, create, out, nullptr);
}

int open_parent_on_root_mount(const fs::path& root, std::string_view manifest_path, bool create, ParentDir& out,
                              fs::path& mount) {
  return walk_to_parent(root, manifest_path, create, out, &mount);
}

ClientError link_in_path(const fs::path& path) {
  return ClientError::integrity("unsafe path " + core::quoted(lossy_utf8(path.native())) +
                                " goes through a symbolic link");
}

ClientError io_error(int err, const fs::path& path) {
  ClientError e = ClientError::from_errno(err);
  e.message = lossy_utf8(path.native());
  return e;
}

ClientError path_error(int err, const fs::path& path) {
  return err == ELOOP ? link_in_path(path) : io_error(err, path);
}

}  // namespace playvane::client
