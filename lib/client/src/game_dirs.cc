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
#include "mounts_on_the_way.h"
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

fs::path game_drive_staging_dir(const GameDirs& dirs) { return dirs.install_dir / kGameDriveStagingName; }

fs::path game_drive_copy_mark(const GameDirs& dirs) { return dirs.state_dir / "game-drive-copy"; }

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
  auto mounts = MountsOnTheWay::of(root);
  if (!mounts) return std::nullopt;
  auto found = mounts->first(manifest_path);
  if (!found || !*found || (*found)->kind != InTheWay::Kind::Mount) return std::nullopt;
  return std::move((*found)->path);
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

namespace {

// Removes `name` in the checked folder `parent`, whose path is `at`, as remove_manifest_path says.
Status<ClientError> remove_in_checked_folder(const MountCheck& mounts, int parent, const std::string& name,
                                             const fs::path& at, const ManifestPathRemovalOptions& options,
                                             ManifestPathRemoval& out) {
  struct statx st {};
  if (::statx(parent, name.c_str(), MountCheck::kStatxFlags, MountCheck::kStatxMask, &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(io_error(errno, at));
  }
  if (mounts.is_mount(parent, name.c_str(), st)) {
    out.kept.push_back(at);
    return {};
  }
  if (S_ISDIR(st.stx_mode)) {
    if (options.keep_folder) return {};
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid()) {
      // Mounted since the look: what it holds is someone else's.
      if (mounts.is_other_mount(folder.get())) {
        out.kept.push_back(at);
        return {};
      }
      DeletingVisitor deleting(out.kept);
      auto walked = walk_tree(folder.get(), at, deleting);
      if (!walked) return fail(std::move(walked).error());
      if (*walked) return {};  // a mount below it stays, and so does the folder
      folder.reset();
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      if (errno != EBUSY) return fail(io_error(errno, at));
      out.kept.push_back(at);
      return {};
    }
    if (errno == ENOENT) return {};
    // Replaced by a file or a link since the look: removed as what it now is.
    if (errno != ENOTDIR && errno != ELOOP) return fail(io_error(errno, at));
  }
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EBUSY) return fail(io_error(errno, at));
  out.kept.push_back(at);  // a file mounted there
  return {};
}

// Removes the folders of `way` (way[i + 1] is the folder names[i] of way[i]) while they are empty,
// deepest first, each through the descriptor of the folder above it.
void prune_checked_way(std::vector<UniqueFd>& way, const std::vector<std::string_view>& names) {
  while (way.size() > 1) {
    way.pop_back();
    const std::string name(names[way.size() - 1]);
    if (::unlinkat(way.back().get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return;
  }
}

}  // namespace

Result<ManifestPathRemoval, ClientError> remove_manifest_path(const fs::path& root, std::string_view manifest_path,
                                                              ManifestPathRemovalOptions options) {
  ManifestPathRemoval out;
  // The root may be a link or a mount point, as for every step of the installer (safe_paths.h).
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    if (errno == ENOENT) return out;
    return fail(io_error(errno, root));
  }
  MountCheck mounts;
  if (const int err = MountCheck::for_root(root_fd.get(), mounts)) return fail(io_error(err, root));
  const auto names = components(manifest_path);
  std::vector<UniqueFd> way;
  way.push_back(std::move(root_fd));
  const auto pruned = [&]() -> Result<ManifestPathRemoval, ClientError> {
    if (options.prune_parents) prune_checked_way(way, names);
    return std::move(out);
  };
  fs::path at = root;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    at /= name;
    struct statx st {};
    if (::statx(way.back().get(), name.c_str(), MountCheck::kStatxFlags, MountCheck::kStatxMask, &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return pruned();
      return fail(io_error(errno, at));
    }
    if (mounts.is_mount(way.back().get(), name.c_str(), st)) {
      out.kept.push_back(at);
      return out;
    }
    if (S_ISLNK(st.stx_mode)) {
      out.through_link = true;
      return out;
    }
    if (!S_ISDIR(st.stx_mode)) return pruned();  // below a file: nothing is there
    UniqueFd next(::openat(way.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOENT || errno == ENOTDIR) return pruned();
      if (errno == ELOOP) {
        out.through_link = true;
        return out;
      }
      return fail(io_error(errno, at));
    }
    if (mounts.is_other_mount(next.get())) {
      out.kept.push_back(at);
      return out;
    }
    way.push_back(std::move(next));
  }
  at /= std::string(names.back());
  if (auto removed = remove_in_checked_folder(mounts, way.back().get(), std::string(names.back()), at, options, out);
      !removed) {
    return fail(std::move(removed).error());
  }
  return pruned();
}

}  // namespace playvane::client
