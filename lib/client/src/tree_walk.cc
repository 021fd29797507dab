#include "tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "file_io.h"
#include "mount_check.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

namespace {

// The walk holds one descriptor per level of folders, and two while it reads a folder's names.
// A game's tree is a few levels deep; 128 levels hold any real one while keeping the walk far below
// the usual limit of 1,024 open descriptors, which the rest of the launcher shares. A deeper tree
// fails the walk (ELOOP) rather than run the process out of descriptors or stack.
constexpr int kMaxDepth = 128;

// The names in the open folder `dir`, read in full before any is visited, so that deleting entries
// never disturbs the reading. 0 or an errno value.
int read_names(int dir, std::vector<std::string>& out) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
  ::rewinddir(stream);
  while (true) {
    errno = 0;
    const dirent* ent = ::readdir(stream);
    if (ent == nullptr) return errno;
    const std::string_view name(ent->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
}

class Walk {
 public:
  Walk(const MountCheck& mounts, TreeVisitor& visitor) : mounts_(mounts), visitor_(visitor) {}

  // The entries of the open folder `dir`: whether a mount was met below it.
  Result<bool, ClientError> folder(int dir, const fs::path& path, const std::string& relative, int depth) {
    std::vector<std::string> names;
    if (const int err = read_names(dir, names)) return fail(io_error(err, path));
    bool holds_mount = false;
    for (const auto& name : names) {
      const fs::path child_path = path / name;
      const std::string child_relative = relative.empty() ? lossy_utf8(name) : relative + "/" + lossy_utf8(name);
      const WalkEntry entry{dir, name.c_str(), child_path, child_relative};
      auto met = visit(entry, depth);
      if (!met) return met;
      holds_mount = holds_mount || *met;
    }
    return holds_mount;
  }

 private:
  // One entry: whether it is, or holds, a mount.
  Result<bool, ClientError> visit(const WalkEntry& entry, int depth) {
    struct statx st {};
    if (::statx(entry.dir, entry.name, MountCheck::kStatxFlags, MountCheck::kStatxMask, &st) != 0) {
      if (errno == ENOENT) return false;
      return fail(io_error(errno, entry.path));
    }
    if (mounts_.is_mount(entry.dir, entry.name, st)) return kept(entry.path);
    if (!S_ISDIR(st.stx_mode)) return visited(visitor_.file(entry), entry.path);

    if (depth + 1 > kMaxDepth) return fail(io_error(ELOOP, entry.path));
    UniqueFd sub(::openat(entry.dir, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (errno == ENOENT) return false;
      // Replaced by a file or a link since the look: visited as what it now is.
      if (errno == ENOTDIR || errno == ELOOP) return visited(visitor_.file(entry), entry.path);
      return fail(io_error(errno, entry.path));
    }
    if (mounts_.is_other_mount(sub.get())) return kept(entry.path);
    auto below = folder(sub.get(), entry.path, entry.relative, depth + 1);
    if (!below) return below;
    sub.reset();
    if (auto done = visited(visitor_.folder_done(entry, *below), entry.path); !done || *done) return done;
    return *below;
  }

  // A visitor's answer: EBUSY says a mount stands there; a vanished entry is no failure.
  Result<bool, ClientError> visited(int err, const fs::path& path) {
    if (err == 0 || err == ENOENT) return false;
    if (err == EBUSY) return kept(path);
    return fail(io_error(err, path));
  }

  bool kept(const fs::path& path) {
    visitor_.mount(path);
    return true;
  }

  const MountCheck& mounts_;
  TreeVisitor& visitor_;
};

}  // namespace

Result<bool, ClientError> walk_tree(int root, const fs::path& root_path, TreeVisitor& visitor) {
  MountCheck mounts;
  if (const int err = MountCheck::for_root(root, mounts)) return fail(io_error(err, root_path));
  return Walk(mounts, visitor).folder(root, root_path, {}, 0);
}

}  // namespace playvane::client
