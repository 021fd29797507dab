#include "playvane/client/apply_staged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "file_io.h"
#include "folder_cache.h"
#include "game_drive_staging.h"
#include "game_folder_flush.h"
#include "mount_check.h"
#include "mounts_on_the_way.h"
#include "playvane/client/download_stage.h"
#include "playvane/client/folder_there.h"
#include "playvane/client/state_files.h"
#include "playvane/core/manifest.h"
#include "playvane/core/text.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

std::atomic<ApplyStepSeen> apply_step_seen{nullptr};

Status<ClientError> check_staged_paths(const StagedUpdate& staged) {
  const auto unsafe = [](std::string_view path) {
    return fail(ClientError::integrity("unsafe path " + core::quoted(path) + " in staged.json"));
  };
  // The launcher's own folder in the game's folder is no place for a file of the game: the apply
  // deletes it before it copies there.
  const auto usable = [](std::string_view path) {
    return core::is_safe_path(path) && path.substr(0, path.find('/')) != kGameDriveStagingName;
  };
  for (const auto& f : staged.manifest.files) {
    if (!usable(f.path)) return unsafe(f.path);
  }
  for (const auto* list : {&staged.build, &staged.chmod, &staged.remove}) {
    for (const auto& p : *list) {
      if (!usable(p)) return unsafe(p);
    }
  }
  return {};
}

namespace {

// The new build's entries by path, and every folder that holds some of them ("a" and "a/b" for
// "a/b/c"), made once per apply: each chmod and removal is then one look-up, not a pass over the
// manifest.
struct ManifestIndex {
  std::unordered_map<std::string_view, const core::FileEntry*> files;
  std::unordered_set<std::string_view> folders;

  explicit ManifestIndex(const core::Manifest& manifest) {
    files.reserve(manifest.files.size());
    for (const auto& f : manifest.files) {
      files.emplace(f.path, &f);
      const std::string_view path(f.path);
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        folders.insert(path.substr(0, slash));
      }
    }
  }
};

// A removal that could not be made whole: a link on the way, or a mount met (made since the
// apply's check, or below a folder in the way).
std::optional<ClientError> refusal(const ManifestPathRemoval& removed, const fs::path& path) {
  if (removed.through_link) return link_in_path(path);
  if (!removed.kept.empty()) return ClientError::mounted(lossy_utf8(removed.kept.front().native()));
  return std::nullopt;
}

// What sits at or below a mount inside the game's folder (a player's saves folder or settings file
// mounted there) is the player's, and so is a folder reached through a link there (the player's
// saves moved elsewhere, a link left in their place): an apply that would remove, replace, add or
// re-flag a file there, or delete a folder holding such a mount, stops before its first change and
// names the mount or the link, leaving the installed game as it was. A link at a listed path
// stands in no one's way (it is removed, or replaced, as a link; a re-flag leaves it alone), and
// neither does a link at a removed path once the removals, which come first, have deleted it: the
// old build's file "x", a link now, gives way to the new build's folder "x".
Status<ClientError> check_nothing_in_the_way(const GameDirs& dirs, const StagedUpdate& staged,
                                             const ManifestIndex& index) {
  // The staging folder as a link is refused again where the moves begin (a link made since);
  // refused here, it leaves the game as it was. So is a link or a mount on the way to a staged file
  // inside it: the move of that file would stop there, after the moves before it.
  const fs::path staging = dirs.download_dir / "staging";
  struct stat st {};
  if (::lstat(staging.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(link_in_path(staging));
  auto in_staging = MountsOnTheWay::of(staging);
  if (!in_staging) return fail(std::move(in_staging).error());
  for (const auto& path : staged.build) {
    auto found = in_staging->first(path);
    if (!found) return fail(std::move(found).error());
    if (!*found) continue;
    if ((*found)->kind == InTheWay::Kind::Mount) return fail(ClientError::mounted(lossy_utf8((*found)->path.native())));
    return fail(link_in_path((*found)->path));
  }
  auto in_the_way = MountsOnTheWay::of(dirs.install_dir);
  if (!in_the_way) return fail(std::move(in_the_way).error());
  const std::unordered_set<std::string_view> removed(staged.remove.begin(), staged.remove.end());
  const auto refuse_at = [&](Result<std::optional<InTheWay>, ClientError> found,
                             bool after_removals) -> Status<ClientError> {
    if (!found) return fail(std::move(found).error());
    if (!*found) return {};
    InTheWay& at = **found;
    if (at.kind == InTheWay::Kind::Mount) return fail(ClientError::mounted(lossy_utf8(at.path.native())));
    if (after_removals && removed.contains(at.relative)) return {};
    return fail(ClientError::linked(lossy_utf8(at.path.native())));
  };
  // A removed path that is a folder goes whole unless the new build keeps it; a folder standing
  // where a file of the new build goes is removed for it.
  for (const auto& path : staged.remove) {
    const bool kept = index.folders.contains(path);
    if (auto checked = refuse_at(kept ? in_the_way->first(path) : in_the_way->first_at_or_below(path), false);
        !checked) {
      return checked;
    }
  }
  for (const auto& path : staged.build) {
    if (auto checked = refuse_at(in_the_way->first_at_or_below(path), true); !checked) return checked;
  }
  for (const auto& path : staged.chmod) {
    if (auto checked = refuse_at(in_the_way->first(path), true); !checked) return checked;
  }
  return {};
}

}  // namespace

Status<ClientError> check_game_folder_there(const GameDirs& dirs) {
  std::error_code ec;
  for (fs::directory_iterator it(dirs.install_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != kGameDriveStagingName) return {};
  }
  // A drive that is gone while mounted (its FUSE daemon dead, its share out of reach) answers with
  // errors of its own, at the folder or part-way through its listing. Any other failure to list it
  // (no permission, a file in its place) is for the steps that use the folder to report: something
  // is there.
  if (ec && ec != std::errc::no_such_file_or_directory && !drive_gone_error(ec.value())) return {};
  return fail(ClientError::not_there(lossy_utf8(dirs.install_dir.native())));
}

namespace {

// Whether the staged build is an update of the build installed in the game's folder: it keeps
// some of the installed files, or it brings every file from staging but names other files than
// manifest.json does (the update rewrote them all). A repair brings the installed build's own
// files, and a first install finds no manifest.json listing any.
bool updates_the_installed_build(const GameDirs& dirs, const StagedUpdate& staged) {
  if (staged.manifest.files.size() > staged.build.size()) return true;
  auto installed = read_installed_manifest(dirs.state_dir);
  // A manifest.json that cannot be read tells of no build to update: the apply replaces it.
  if (!installed || !installed->has_value() || (*installed)->files.empty()) return false;
  return !core::file_entries_equal((*installed)->files, staged.manifest.files);
}

// A game's folder that is missing or holds nothing, while the staged build updates the installed
// one, is most likely on a drive the player unplugged: mounted at games/<slug> or at games/, it
// leaves an empty folder or none on the library's drive; linked from games/<slug>, a link to
// nothing. The apply would write only the new files there (or, where the update rewrote every
// file, all of them, onto the library's drive, hidden under the drive once it is back) and call
// the new build installed, while the build the drive brings back would run under the new build's
// name. A repair, or a first install, passes: a folder the player deleted is rebuilt whole. A link
// to nothing is no place for even a whole build (the copy onto the game's drive would stop at
// it), and neither is a folder on a drive that is gone while mounted (its FUSE daemon dead): each
// is named the same way whatever the update.
//
// An apply that began before and was stopped after its removals leaves the game's folder empty
// (but for the launcher's copy) where the update changes every path: that folder is the apply's to
// finish from the staged build, unless a drive that is away left it (game_folder_left_by_a_drive:
// one seen on another drive and on none now).
Status<ClientError> check_game_folder_holds_the_game(const GameDirs& dirs, const StagedUpdate& staged,
                                                     ApplyBegun begun) {
  struct stat st {};
  const bool link_to_nothing =
      ::lstat(dirs.install_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(dirs.install_dir.c_str(), &st) != 0;
  const bool drive_gone = ::stat(dirs.install_dir.c_str(), &st) != 0 && drive_gone_error(errno);
  if (!link_to_nothing && !drive_gone && !updates_the_installed_build(dirs, staged)) return {};
  auto there = check_game_folder_there(dirs);
  // Only a folder that is there: the removals never delete the game's folder itself, and one the
  // player deleted is rebuilt by Download again, not by moving a part of a build into nothing.
  if (!there && begun == ApplyBegun::Earlier && ::stat(dirs.install_dir.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && !game_folder_left_by_a_drive(dirs)) {
    return {};
  }
  return there;
}

// First install: when there is nothing installed and nothing to remove, the staging folder
// becomes the game folder in one rename. Where the game's folder is on another drive, it was made
// for the copy on that drive (game_drive_staging.h), so this rename is never tried.
Status<ClientError> move_whole_folder(const fs::path& staging, const fs::path& install_dir, bool removals) {
  struct stat st {};
  if (removals || ::stat(install_dir.c_str(), &st) == 0) return {};
  if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (const int err = make_dirs(install_dir.parent_path())) return fail(io_error(err, install_dir.parent_path()));
  if (::rename(staging.c_str(), install_dir.c_str()) != 0) return fail(io_error(errno, install_dir));
  return {};
}

// A folder of the new build that the game's folder lacks moves over from staging whole, with all
// the files in it: no folder is made in the game's folder, so that an apply whose copy fitted on
// the game's drive needs no more room there (an inode, a cluster) once its changes began. True
// when the topmost folder of `path` that the game lacks was moved so, `path`'s file with it.
// Where the rename fails, the file is moved on its own, making its folders, as before.
Result<bool, ClientError> move_missing_folder(const fs::path& staging, const fs::path& install_dir,
                                              std::string_view path) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string_view folder = path.substr(0, slash);
    ParentDir dst;
    fs::path mount;
    if (const int err = open_parent_on_root_mount(install_dir, folder, false, dst, mount)) {
      if (err == EXDEV) return fail(ClientError::mounted(lossy_utf8(mount.native())));
      return false;
    }
    struct stat st {};
    if (::fstatat(dst.fd.get(), dst.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return false;
    ParentDir src;
    if (open_parent(staging, folder, false, src) != 0) return false;
    return ::renameat(src.fd.get(), src.leaf.c_str(), dst.fd.get(), dst.leaf.c_str()) == 0;
  }
  return false;
}

Status<ClientError> move_file(const fs::path& staging, const fs::path& install_dir, const std::string& path) {
  const fs::path src_path = join_manifest_path(staging, path);
  ParentDir src;
  if (const int err = open_parent(staging, path, false, src)) {
    if (err == ENOENT || err == ENOTDIR) return {};  // moved by an earlier, interrupted apply
    return fail(path_error(err, src_path));
  }
  struct stat st {};
  if (::fstatat(src.fd.get(), src.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(io_error(errno, src_path));
  }
  const fs::path dst_path = join_manifest_path(install_dir, path);
  ParentDir dst;
  fs::path mount;
  int err = open_parent_on_root_mount(install_dir, path, false, dst, mount);
  if (err == ENOENT) {
    auto moved = move_missing_folder(staging, install_dir, path);
    if (!moved) return fail(std::move(moved).error());
    if (*moved) return {};
  }
  if (err == ENOENT || err == ENOTDIR) err = open_parent_on_root_mount(install_dir, path, true, dst, mount);
  if (err != 0) {
    // A folder on the way mounted since the apply's check: nothing is made in it.
    if (err == EXDEV) return fail(ClientError::mounted(lossy_utf8(mount.native())));
    return fail(path_error(err, dst_path));
  }
  // A folder in the way goes as a whole; a file, a link or anything else is replaced by the rename.
  if (::fstatat(dst.fd.get(), dst.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    auto removed = remove_manifest_path(install_dir, path, {.keep_folder = false, .prune_parents = false});
    if (!removed) return fail(std::move(removed).error());
    if (auto refused = refusal(*removed, dst_path)) return fail(std::move(*refused));
  }
  if (::renameat(src.fd.get(), src.leaf.c_str(), dst.fd.get(), dst.leaf.c_str()) == 0) return {};
  err = errno;
  // The staged files are on the game folder's drive, and every folder on the way was checked to
  // lie on its mount: a rename that crosses mounts meets one made since the apply's check. Nor
  // does any rename replace a mount point (EBUSY): a file mounted at the path since the check is
  // named as the check would have named it.
  if (err == EXDEV || err == EBUSY) {
    if (auto mount = mount_on_the_way(install_dir, path)) {
      return fail(ClientError::mounted(lossy_utf8(mount->native())));
    }
  }
  return fail(io_error(err, dst_path));
}

// Removes an installed path the new build no longer has. A second run after an interrupted apply
// meets what the first run already did, and must not undo it:
//  - the old file "a" may have given way to the new build's folder "a" (holding "a/b"): that
//    folder is the new build's, not the old file, and deleting it would lose files that
//    manifest.json is about to list;
//  - the old "a/b" may sit below what is now the new build's file "a": the path cannot exist,
//    which is as good as gone, where an error would fail every later apply.
// A link at the path is removed itself; a link on the way to it is refused. The folders it leaves
// empty go too.
Status<ClientError> remove_old_path(const fs::path& install_dir, const ManifestIndex& index, const std::string& path) {
  auto removed =
      remove_manifest_path(install_dir, path, {.keep_folder = index.folders.contains(path), .prune_parents = true});
  if (!removed) return fail(std::move(removed).error());
  if (auto refused = refusal(*removed, join_manifest_path(install_dir, path))) return fail(std::move(*refused));
  return {};
}

// `folders` reaches install_dir's folders: every path of a chmod-only update of many files
// costs a look-up, not a walk from the root. `mounts` is install_dir's: a file mounted at the path,
// or in a folder mounted on the way, since the apply's check is the player's, and keeps its mode.
Status<ClientError> set_flag(const fs::path& install_dir, FolderCache& folders, const MountCheck& mounts,
                             const ManifestIndex& index, const std::string& path) {
  // The stager writes every chmod path from the manifest; a hand-made staged.json that names
  // another path has no flag to give it, so that path is left as it is.
  const auto found = index.files.find(path);
  if (found == index.files.end()) return {};
  const fs::path at = join_manifest_path(install_dir, path);
  CachedParent parent;
  if (const int err = folders.open(path, parent)) return fail(path_error(err, at));
  // The file is looked at, checked and re-flagged through one descriptor, so the mode given is
  // never that of something mounted there after the check.
  UniqueFd file(::openat(parent.fd, parent.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return fail(io_error(errno, at));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(io_error(errno, at));
  // Only a regular file takes the flag: a link is never followed, and whatever else stands at the
  // path is left for the next verification to report as bad.
  if (!S_ISREG(st.st_mode)) return {};
  const mode_t mode = with_execute_bits(st.st_mode, found->second->executable);
  if (mode == (st.st_mode & 07777)) return {};  // already as it should be: an apply run again
  if (mounts.is_other_mount(file.get())) {
    const auto mount = mount_on_the_way(install_dir, path);
    return fail(ClientError::mounted(lossy_utf8(mount.value_or(at).native())));
  }
  // An O_PATH descriptor takes no fchmod; its /proc/self/fd entry reaches the same file.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(file.get());
  if (::chmod(by_descriptor.c_str(), mode) != 0) return fail(io_error(errno, at));
  return {};
}

// Deletes download_dir once the update is in place. The folder is first renamed aside in one
// step, so that a stop during the deletion never leaves a download folder whose staged.json is
// gone but whose chunks and staging files stay for good: what is left then is the aside folder,
// which the next apply or download removes.
Status<ClientError> discard_download_dir(const GameDirs& dirs) {
  const fs::path aside = discarded_download_dir(dirs);
  if (::rename(dirs.download_dir.c_str(), aside.c_str()) != 0) return fail(io_error(errno, dirs.download_dir));
  return remove_path(aside);
}

}  // namespace

Result<std::optional<std::string>, ClientError> apply_staged(
    const GameDirs& dirs, const std::function<Status<ClientError>()>& before_changes, ApplyBegun begun) {
  if (auto cleared = remove_path(discarded_download_dir(dirs)); !cleared) return fail(std::move(cleared).error());
  auto read = read_staged(dirs.download_dir);
  if (!read) return fail(std::move(read).error());
  if (!read->has_value()) return std::optional<std::string>();
  const StagedUpdate& staged = **read;
  if (auto checked = check_staged_paths(staged); !checked) return fail(std::move(checked).error());
  // First: the look for mounts and links in the way would fail on a drive that is gone with the
  // drive's raw error.
  if (auto checked = check_game_folder_holds_the_game(dirs, staged, begun); !checked) return fail(std::move(checked).error());
  const ManifestIndex index(staged.manifest);
  if (auto checked = check_nothing_in_the_way(dirs, staged, index); !checked) {
    return fail(std::move(checked).error());
  }
  // Where the game's folder is on another drive, every staged file is copied onto it first: a
  // failure there (no room, a name the drive cannot hold) still comes before the first change.
  auto source = GameDriveStaging::prepare(dirs, staged);
  if (!source) return fail(std::move(source).error());
  if (before_changes) {
    if (auto ready = before_changes(); !ready) return fail(std::move(ready).error());
  }
  source->changes_began();

  const fs::path& staging = source->folder();
  // A link put in the staging folder's place since the checks is never read through.
  struct stat st {};
  if (::lstat(staging.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(link_in_path(staging));
  if (auto moved = move_whole_folder(staging, dirs.install_dir, !staged.remove.empty()); !moved) {
    return fail(std::move(moved).error());
  }
  for (const auto& path : staged.remove) {
    if (auto removed = remove_old_path(dirs.install_dir, index, path); !removed) {
      return fail(std::move(removed).error());
    }
  }
  if (const auto seen = apply_step_seen.load()) seen(ApplyStep::RemovalsMade, dirs);
  for (const auto& path : staged.build) {
    if (auto moved = move_file(staging, dirs.install_dir, path); !moved) return fail(std::move(moved).error());
    if (const auto seen = apply_step_seen.load()) seen(ApplyStep::FileMoved, dirs);
  }
  // Made after the moves: the folders it keeps open are the ones the files now sit in.
  FolderCache install_folders(dirs.install_dir, false);
  MountCheck install_mounts;
  if (!staged.chmod.empty()) {
    UniqueFd root(::open(dirs.install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return fail(io_error(errno, dirs.install_dir));
    if (const int err = MountCheck::for_root(root.get(), install_mounts)) return fail(io_error(err, dirs.install_dir));
  }
  for (const auto& path : staged.chmod) {
    if (auto flagged = set_flag(dirs.install_dir, install_folders, install_mounts, index, path); !flagged) {
      return fail(std::move(flagged).error());
    }
  }
  // On the game's drive before manifest.json names the new build (game_folder_flush.h).
  if (auto flushed = flush_game_folder_changes(dirs, staged); !flushed) return fail(std::move(flushed).error());
  if (const auto seen = apply_step_seen.load()) seen(ApplyStep::ChangesMade, dirs);
  if (auto written = write_installed_manifest(dirs.state_dir, staged.manifest); !written) {
    return fail(std::move(written).error());
  }
  if (const auto seen = apply_step_seen.load()) seen(ApplyStep::ManifestWritten, dirs);
  // Before staged.json goes: a stop in between leaves an apply to finish, which finds this copy
  // again where it is still there.
  if (auto discarded = source->discard(); !discarded) return fail(std::move(discarded).error());
  if (auto discarded = discard_download_dir(dirs); !discarded) return fail(std::move(discarded).error());
  source->apply_done();
  return std::optional<std::string>(staged.manifest.version);
}

}  // namespace playvane::client
