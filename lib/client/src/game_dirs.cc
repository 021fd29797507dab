#include "playvane/client/game_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "file_io.h"
#include "playvane/core/hash.h"
#include "playvane/core/manifest.h"
#include "playvane/core/text.h"
#include "mount_check.h"
#include "safe_paths.h"
#include "tree_walk.h"

namespace playvane::client {

namespace fs = std::filesystem;

Result<GameDirs, ClientError> game_dirs(const fs::path& library_root, std::string_view slug) {
  // Every folder of a game is named by its slug, and the installer deletes whole download
  // folders: a slug like ".." must never reach this arithmetic.
  if (!core::is_valid_slug(slug)) {
    return fail(ClientError::integrity("invalid game slug " + core::quoted(slug)));
  }
  const std::string name(slug);
  return GameDirs{library_root / "games" / name, library_root / "downloading" / name,
                  library_root / "state" / name};
}

namespace {

std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

}  // namespace

std::string new_library_id(const fs::path& library_root) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const unsigned __int128 nanos = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  const std::string seed = lossy_utf8(library_root.native()) + "|" + u128_decimal(nanos) + "|" +
                           std::to_string(static_cast<long long>(::getpid()));
  return core::blake3_hex(seed).substr(0, 16);
}

namespace {

// The '/'-separated components of a manifest path, uninterpreted.
std::vector<std::string_view> components(std::string_view manifest_path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = manifest_path.find('/', start);
    out.push_back(manifest_path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

fs::path join_manifest_path(const fs::path& root, std::string_view manifest_path) {
  fs::path out = root;
  for (const auto component : components(manifest_path)) out /= fs::path(std::string(component));
  return out;
}

int check_no_links(const fs::path& root, std::string_view manifest_path) {
  ParentDir parent;
  if (const int err = open_parent(root, manifest_path, false, parent)) return err;
  struct stat st {};
  if (::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return S_ISLNK(st.st_mode) ? ELOOP : 0;
}

std::optional<fs::path> mount_on_the_way(const fs::path& root, std::string_view manifest_path) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  MountCheck mounts;
  if (!dir.valid() || MountCheck::for_root(dir.get(), mounts) != 0) return std::nullopt;
  fs::path at = root;
  const auto names = components(manifest_path);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    at /= name;
    struct statx st {};
    if (::statx(dir.get(), name.c_str(), MountCheck::kStatxFlags, MountCheck::kStatxMask, &st) != 0) {
      return std::nullopt;
    }
    if (mounts.is_mount(dir.get(), name.c_str(), st)) return at;
    if (i + 1 == names.size()) break;
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::nullopt;
    if (mounts.is_other_mount(next.get())) return at;
    dir = std::move(next);
  }
  return std::nullopt;
}

fs::path discarded_download_dir(const GameDirs& dirs) {
  fs::path aside = dirs.download_dir;
  aside += ".discarded";
  return aside;
}

namespace {

// Deletes what the walk visits, and keeps what a mount holds.
class DeletingVisitor final : public TreeVisitor {
 public:
  explicit DeletingVisitor(std::vector<fs::path>& kept) : kept_(kept) {}
  int file(const WalkEntry& entry) override { return ::unlinkat(entry.dir, entry.name, 0) == 0 ? 0 : errno; }
  int folder_done(const WalkEntry& entry, bool holds_mount) override {
    if (holds_mount) return 0;  // not empty: the mount below stays, and the folders above it
    return ::unlinkat(entry.dir, entry.name, AT_REMOVEDIR) == 0 ? 0 : errno;
  }
  void mount(const fs::path& path) override { kept_.push_back(path); }

 private:
  std::vector<fs::path>& kept_;
};

}  // namespace

Result<std::vector<fs::path>, ClientError> remove_path_keeping_mounts(const fs::path& path) {
  std::vector<fs::path> kept;
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) {
    if (errno == ENOENT) return kept;
    return fail(io_error(errno, path));
  }
  // A file or a link (never what it points to); EBUSY: a file mounted there.
  if (!S_ISDIR(st.stx_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return kept;
    if (errno != EBUSY) return fail(io_error(errno, path));
    kept.push_back(path);
    return kept;
  }
  bool holds_mount = false;
  {
    UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) {
      if (errno == ENOENT) return kept;
      return fail(io_error(errno, path));
    }
    DeletingVisitor deleting(kept);
    auto walked = walk_tree(root.get(), path, deleting);
    if (!walked) return fail(std::move(walked).error());
    holds_mount = *walked;
  }
  if (holds_mount || ::rmdir(path.c_str()) == 0 || errno == ENOENT) return kept;
  // A disk mounted at the folder itself: its contents went, the mount point stays.
  if (errno != EBUSY) return fail(io_error(errno, path));
  kept.push_back(path);
  return kept;
}

Status<ClientError> remove_path(const fs::path& path) {
  auto removed = remove_path_keeping_mounts(path);
  if (!removed) return fail(std::move(removed).error());
  return {};
}

void prune_empty_dirs(const fs::path& root_in, std::string_view manifest_path) {
  // "/lib/" and "/lib" are the same root; compare without the trailing separator.
  const fs::path root =
      root_in.has_relative_path() && !root_in.has_filename() ? root_in.parent_path() : root_in;
  fs::path current = join_manifest_path(root, manifest_path);
  while (current.has_parent_path()) {
    fs::path parent = current.parent_path();
    if (parent == current || parent == root) return;
    // Only folders strictly inside root: root's components must be a prefix of parent's.
    auto r = root.begin();
    auto p = parent.begin();
    for (; r != root.end() && p != parent.end(); ++r, ++p) {
      if (*r != *p) return;
    }
    if (r != root.end()) return;
    // A folder already gone (an earlier removal cut short) counts as removed: its parents may
    // still be empty.
    if (::rmdir(parent.c_str()) != 0 && errno != ENOENT) return;
    current = std::move(parent);
  }
}

}  // namespace playvane::client
