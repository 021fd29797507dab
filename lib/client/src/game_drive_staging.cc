#include "game_drive_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "atomic_temp_file.h"
#include "file_flusher.h"
#include "file_io.h"
#include "folder_cache.h"
#include "game_folder_flush.h"
#include "playvane/client/apply_staged.h"
#include "playvane/client/atomic_write.h"
#include "playvane/core/byte_size.h"
#include "playvane/core/hash.h"
#include "mount_check.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

namespace {

// As the builder's: a bounded buffer whatever the file's size.
constexpr std::size_t kCopyBuffer = 1 << 20;

// The path of an open folder as this process sees it; empty if unknown.
fs::path path_of(int fd) {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : path;
}

// Whether a rename from the folder `from` reaches the folder `to`: both lie on one mount. Where
// the kernel gives no mount ids, the mount points of mountinfo and the device number stand in.
Result<bool, ClientError> on_one_mount(int from, int to, const fs::path& to_path) {
  MountCheck mounts;
  if (const int err = MountCheck::for_root(from, mounts)) return fail(io_error(err, to_path));
  struct stat a {}, b {};
  if (::fstat(from, &a) != 0 || ::fstat(to, &b) != 0) return fail(io_error(errno, to_path));
  return !mounts.is_other_mount(to) && a.st_dev == b.st_dev;
}

// Where the drive that holds the open folder `fd` is mounted, to name it to the player: the
// folder's real path, walked up while its parent lies on the same mount.
fs::path drive_of(int fd, const fs::path& fallback) {
  fs::path at = path_of(fd);
  if (at.empty()) return fallback;
  MountCheck mounts;
  if (MountCheck::for_root(fd, mounts) != 0) return at;
  while (at.has_relative_path()) {
    const fs::path up = at.parent_path();
    UniqueFd parent(::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid() || mounts.is_other_mount(parent.get())) break;
    at = up;
  }
  return at;
}

// A failure while copying, other than for want of room, in the words the player sees: what failed,
// and on which drive.
ClientError copy_failed(const ClientError& error, const fs::path& drive) {
  if (error.kind != ClientError::Kind::Io || !error.io) return error;
  const std::string on = lossy_utf8(drive.native());
  const int err = error.io.value();
  std::string cause = error.message.empty() ? error.io.message() : error.message + ": " + error.io.message();
  if (err == EEXIST) cause += " (the drive does not tell apart names that differ only in case)";
  return ClientError::user_message("Couldn't copy the update onto " + on + ": " + cause);
}

// The staged mode of each file the build lists, with its size from the manifest for the choice of
// flush.
struct CopyList {
  std::vector<const core::FileEntry*> files;
  FlushSizes sizes;
};

CopyList copy_list(const StagedUpdate& staged) {
  std::unordered_map<std::string_view, const core::FileEntry*> by_path;
  by_path.reserve(staged.manifest.files.size());
  for (const auto& f : staged.manifest.files) by_path.emplace(f.path, &f);
  CopyList list;
  list.files.reserve(staged.build.size());
  for (const auto& path : staged.build) {
    const auto found = by_path.find(path);
    if (found == by_path.end()) continue;  // staged.json lists only manifest paths; no bytes to copy otherwise
    list.files.push_back(found->second);
    list.sizes.add(found->second->size);
  }
  return list;
}

// Whether the copy failed for want of room on the drive: blocks, inodes or the player's quota.
bool out_of_room(const ClientError& error) {
  return error.kind == ClientError::Kind::Io && (error.io.value() == ENOSPC || error.io.value() == EDQUOT);
}

// What the copy of an update asks of its drive, and what the drive has free, in bytes.
struct Room {
  std::uint64_t needed = 0;
  std::optional<std::uint64_t> free;  // none where the drive reports no size
};

// The most room a name takes in its folder, as exFAT keeps it (the largest of the common file
// systems' entries): 32 bytes for the file, 32 for its stream and 32 for each 15 characters.
std::uint64_t name_bytes(std::string_view name) { return 64 + 32 * ((name.size() + 14) / 15); }

// What the copy takes on a drive of `cluster`-byte clusters: each copied file in whole clusters,
// and each folder it makes (the copy's own two, every folder of the build's files inside files/,
// and the game's folder in a first install) in as many as its names fill, one at least; and
// staged.hash. A build of many small files in many folders needs far more than the sum of its
// sizes: on exFAT with 128 KiB clusters, 12 one-byte files in 12 new folders take 27 clusters
// (3.5 MB), not the 12 of the files alone.
std::uint64_t room_the_copy_takes(const CopyList& list, std::uint64_t cluster, bool makes_game_folder) {
  const auto in_clusters = [cluster](std::uint64_t bytes) { return (bytes + cluster - 1) / cluster * cluster; };
  std::uint64_t needed = in_clusters(64);                                       // staged.hash
  // .playvane-staging: files/, and for a moment write_atomic's temporary of staged.hash.
  const std::string temporary(temporary_name_size("staged.hash"), 'x');
  needed += in_clusters(name_bytes("files") + name_bytes(temporary));
  if (makes_game_folder) needed += in_clusters(name_bytes(kGameDriveStagingName));
  std::unordered_map<std::string_view, std::uint64_t> folders{{"", 0}};  // inside files/: bytes of names
  for (const core::FileEntry* file : list.files) {
    needed += in_clusters(file->size);
    const std::string_view path(file->path);
    std::size_t from = 0;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', from)) {
      if (folders.try_emplace(path.substr(0, slash), 0).second) {
        folders[path.substr(0, from == 0 ? 0 : from - 1)] += name_bytes(path.substr(from, slash - from));
      }
      from = slash + 1;
    }
    folders[path.substr(0, from == 0 ? 0 : from - 1)] += name_bytes(path.substr(from));
  }
  for (const auto& [folder, names] : folders) needed += in_clusters(std::max<std::uint64_t>(names, 1));
  return needed;
}

// Measured on the open folder `drive_fd` once the failed copy is deleted: the room free is then
// what the player has to add to, not what the copy left.
Room room_on(int drive_fd, const CopyList& list, bool makes_game_folder) {
  struct statvfs vfs {};
  const bool known = ::fstatvfs(drive_fd, &vfs) == 0;
  std::uint64_t cluster = known ? (vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize) : 1;
  if (cluster == 0) cluster = 1;
  Room room;
  room.needed = room_the_copy_takes(list, cluster, makes_game_folder);
  // 0 blocks in all is a drive that tells nothing of its size (fusefat, FUSE daemons without a
  // statfs), not one with none free.
  if (known && vfs.f_blocks != 0) room.free = static_cast<std::uint64_t>(vfs.f_bavail) * cluster;
  return room;
}

// The player is told how much to free: the room the update needs against the room there is. Where
// the bytes were there (the drive ran out of inodes, the player's quota ran out, or the file
// system's own bookkeeping took the rest), figures that say the update fits would only puzzle: the
// drive's own reason stands instead.
ClientError not_enough_room(const ClientError& error, const fs::path& drive, const Room& room) {
  const std::string on = lossy_utf8(drive.native());
  if (room.free && *room.free >= room.needed) {
    return ClientError::user_message("Not enough room on " + on + " (" + error.io.message() +
                                     "). Free some space there and try again.");
  }
  std::string text = "Not enough room on " + on + ": this update needs " +
                     core::byte_size_text(room.needed, core::Rounding::Up) + " there";
  if (room.free) text += " and " + core::byte_size_text(*room.free, core::Rounding::Down) + " is free";
  return ClientError::user_message(text + ".");
}

// A failed copy of one file's bytes: the errno, and which side failed, so that the error names the
// file that failed: a read error is the library drive's, not the game drive's.
struct CopyFailure {
  int err = 0;
  bool reading = false;
};

CopyFailure copy_bytes(int from, int to, char* buffer) {
  while (true) {
    const ssize_t n = ::read(from, buffer, kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, true};
    if (n == 0) return {};
    if (const int err = write_all(to, buffer, static_cast<std::size_t>(n))) return {err, false};
  }
}

// Copies every file of `list` still in `staging` into the new folder `copy`, with its staged mode,
// and flushes the copies. A file missing from staging was moved by an interrupted apply of an
// earlier launcher: it is in the game's folder already. Io naming the file on any failure: by its
// place in `staging` where reading it failed, else by its place in `game`, the game's folder.
Status<ClientError> copy_files(const GameDirs& dirs, const fs::path& staging, const CopyList& list,
                               const fs::path& copy, const fs::path& game) {
  FolderCache from(staging, false);
  FolderCache to(copy, true);
  // One flush of the drive where its syncfs writes every file and the files suit it, as a build's.
  FileFlusher flusher(copy, list.sizes.suit_one_flush() ? FileFlusher::Mode::OnceAtTheEnd : FileFlusher::Mode::EachFile);
  const auto buffer = std::make_unique<char[]>(kCopyBuffer);
  for (const core::FileEntry* file : list.files) {
    const fs::path src_path = join_manifest_path(staging, file->path);
    CachedParent src;
    if (const int err = from.open(file->path, src)) {
      if (err == ENOENT || err == ENOTDIR) continue;
      return fail(path_error(err, src_path));
    }
    // O_NONBLOCK: whatever stands in staging in place of a file (a pipe) must not hang the apply.
    UniqueFd in(::openat(src.fd, src.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) {
      if (errno == ENOENT) continue;
      return fail(io_error(errno, src_path));
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(io_error(errno, src_path));
    if (!S_ISREG(st.st_mode)) return fail(io_error(EINVAL, src_path));

    const fs::path dst_path = join_manifest_path(game, file->path);
    CachedParent dst;
    if (const int err = to.open(file->path, dst)) return fail(path_error(err, dst_path));
    // Exclusive: on a drive that ignores case, two names of the build that differ only in case
    // meet here, and the second must not replace the first.
    UniqueFd out(::openat(dst.fd, dst.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return fail(io_error(errno, dst_path));
    // The staged mode, executable bit and all; the umask has no say, as over a rename.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(io_error(errno, dst_path));
    if (const auto failed = copy_bytes(in.get(), out.get(), buffer.get()); failed.err != 0) {
      return fail(io_error(failed.err, failed.reading ? src_path : dst_path));
    }
    flusher.submit(std::move(out), dst_path, static_cast<std::uint64_t>(st.st_size));
    if (const auto seen = apply_step_seen.load()) seen(ApplyStep::FileCopied, dirs);
  }
  return flusher.finish();
}

// The exact names in the open folder `dir`; empty when it cannot be read.
std::unordered_set<std::string> names_in(int dir) {
  std::unordered_set<std::string> names;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) names.emplace(entry->d_name);
  ::closedir(listing);
  return names;
}

// On a drive that folds case (exFAT, and FAT or NTFS through FUSE), a file of the build reaches
// another file there whose name differs only in case: its rename would replace that file, which
// the build may keep (a manifest refuses names that differ only in ASCII case, but exFAT folds
// beyond ASCII: "Ärger.txt" and "ärger.txt" are one name there). Such a name reaches a file that
// its folder does not list under that exact name. EEXIST naming the file, before any change.
Status<ClientError> check_names_distinct_there(const fs::path& game, const CopyList& list) {
  std::unordered_map<std::string, std::unordered_set<std::string>> listed;  // folder -> exact names
  for (const core::FileEntry* file : list.files) {
    ParentDir parent;
    if (open_parent(game, file->path, false, parent) != 0) continue;  // no folder there yet: no file either
    struct stat st {};
    if (::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string_view path(file->path);
    const std::string folder(path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/')));
    auto [names, fresh] = listed.try_emplace(folder);
    if (fresh) names->second = names_in(parent.fd.get());
    if (!names->second.contains(parent.leaf)) return fail(io_error(EEXIST, join_manifest_path(game, file->path)));
  }
  return {};
}

// The folder that shows which drive the game's folder is on: the folder itself where it exists
// (through a link, as the player made it), else its nearest existing parent.
// A link whose drive is not there (unplugged) is no missing folder: the apply stops, naming it.
Result<UniqueFd, ClientError> open_game_side(const fs::path& install_dir) {
  for (fs::path at = install_dir;; at = at.parent_path()) {
    UniqueFd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int err = errno;
    struct stat st {};
    if (err != ENOENT || ::lstat(at.c_str(), &st) == 0 || at == at.parent_path()) return fail(io_error(err, at));
  }
}

// Deletes the copy on the game's drive, then its mark on the library's drive (none where `mark` is
// empty): a copy that could not be deleted whole keeps its mark, and so does one whose deletion is
// not yet on the drive (the folder that held it is flushed first), or a drive pulled out just after
// would bring back a copy that nothing knows of any more.
Status<ClientError> delete_copy(const fs::path& root, const fs::path& mark) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) {
    if (auto removed = remove_path(root); !removed) return removed;
    UniqueFd game(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!game.valid()) return fail(io_error(errno, root.parent_path()));
    if (const int err = fsync_retry(game.get(), fsync_call.load()); err != 0 && err != EINVAL) {
      return fail(io_error(err, root.parent_path()));
    }
    // Where that fsync may have reached nothing (bindfs), as after the apply's changes.
    if (!syncfs_writes_every_file(game.get())) {
      if (auto flushed = flush_through_a_file(game.get(), root.parent_path()); !flushed) return flushed;
    }
  }
  if (!mark.empty()) ::unlink(mark.c_str());
  return {};
}

// The mark, written and flushed on the library's drive before anything is made or changed on the
// game's: its failure is that drive's.
Status<ClientError> mark_game_drive(const GameDirs& dirs) {
  if (const int err = make_dirs(dirs.state_dir)) return fail(io_error(err, dirs.state_dir));
  return write_atomic(game_drive_copy_mark(dirs), "");
}

// The hash of the staged.json being applied; none without one. Read only where there is a copy to
// judge or one to make, never on the library's own drive.
Result<std::optional<std::string>, ClientError> staged_hash(const GameDirs& dirs) {
  const fs::path path = dirs.download_dir / "staged.json";
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(io_error(bytes.error(), path));
  if (!bytes->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(core::blake3_hex(**bytes));
}

// Whether the copy on the game's drive is whole and made for the staged build waiting now. A
// staged.hash that cannot be read is that drive's error, never taken for a copy of no use: the
// drive may hold a whole one once it answers again.
Result<bool, ClientError> copy_made_for_staged(const GameDirs& dirs) {
  auto hash = staged_hash(dirs);
  if (!hash) return fail(std::move(hash).error());
  if (!hash->has_value()) return false;
  const fs::path path = game_drive_staging_dir(dirs) / "staged.hash";
  auto copied_for = read_whole_file(path);
  if (!copied_for) return fail(io_error(copied_for.error(), path));
  return *copied_for == *hash;
}

}  // namespace

Result<GameDriveStaging, ClientError> GameDriveStaging::prepare(const GameDirs& dirs, const StagedUpdate& staged) {
  const fs::path staging = dirs.download_dir / "staging";
  const fs::path root = game_drive_staging_dir(dirs);
  const fs::path copy = root / "files";
  const fs::path copied_for = root / "staged.hash";
  const fs::path mark = game_drive_copy_mark(dirs);
  // A mark already there may be that of an apply killed during its changes, whose record asks for
  // it to be finished on the game's drive: a run that fails before its own changes leaves it.
  struct stat marked {};
  const fs::path mark_made_here = ::lstat(mark.c_str(), &marked) == 0 ? fs::path() : mark;
  if (struct stat there {}; ::lstat(root.c_str(), &there) == 0) {
    auto whole = copy_made_for_staged(dirs);
    if (!whole) return fail(std::move(whole).error());
    if (*whole) return GameDriveStaging(root, copy, mark, {}, false);
    // What a launcher killed while copying left, or a copy of another staged build: never a whole
    // copy to trust. Its mark stays for the copy made now.
    if (auto cleared = delete_copy(root, {}); !cleared) return fail(std::move(cleared).error());
  }
  UniqueFd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.valid()) {
    const int err = errno;
    if (err == ENOENT) return GameDriveStaging({}, staging, {}, {}, false);  // nothing to move
    struct stat st {};
    if (::lstat(staging.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(link_in_path(staging));
    return fail(io_error(err, staging));
  }
  auto game = open_game_side(dirs.install_dir);
  if (!game) return fail(std::move(game).error());
  auto same = on_one_mount(from.get(), game->get(), dirs.install_dir);
  if (!same) return fail(std::move(same).error());
  if (*same) return GameDriveStaging({}, staging, {}, {}, false);

  const fs::path drive = drive_of(game->get(), dirs.install_dir);
  // A first install: the game's folder is made here, empty, so that the copy is on its drive.
  struct stat st {};
  const bool made_game_folder = ::lstat(dirs.install_dir.c_str(), &st) != 0;
  const CopyList list = copy_list(staged);
  const auto failed = [&](ClientError error) -> Result<GameDriveStaging, ClientError> {
    (void)delete_copy(root, mark_made_here);
    if (made_game_folder) ::rmdir(dirs.install_dir.c_str());
    if (out_of_room(error)) return fail(not_enough_room(error, drive, room_on(game->get(), list, made_game_folder)));
    return fail(copy_failed(error, drive));
  };
  // An update that brings no bytes (it only removes files or changes executable bits) takes no
  // room there, and goes in onto a full drive, where even the empty copy folder would take an
  // inode or a cluster: removing files is how that drive gets room back. A drive mounted
  // read-only would refuse the first removal only after the apply record; it is refused here.
  // Its changes are the game's drive's all the same: the mark tells the library scan to leave an
  // apply recorded there to the game's next job or Play.
  if (list.files.empty() && !made_game_folder) {
    struct statvfs vfs {};
    if (::fstatvfs(game->get(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
      return failed(io_error(EROFS, dirs.install_dir));
    }
    if (auto written = mark_game_drive(dirs); !written) return fail(std::move(written).error());
    return GameDriveStaging({}, staging, mark, mark_made_here, true);
  }
  if (auto distinct = check_names_distinct_there(dirs.install_dir, list); !distinct) {
    return failed(std::move(distinct).error());
  }
  if (auto written = mark_game_drive(dirs); !written) return fail(std::move(written).error());
  if (const int err = make_dirs(copy)) return failed(io_error(err, copy));
  if (auto copied = copy_files(dirs, staging, list, copy, dirs.install_dir); !copied) return failed(std::move(copied).error());
  // Written (and flushed) last: the copy counts as whole only once every file in it is on disk.
  auto hash = staged_hash(dirs);
  if (!hash) return failed(std::move(hash).error());
  if (hash->has_value()) {
    if (auto marked = write_atomic(copied_for, **hash); !marked) return failed(std::move(marked).error());
  }
  if (const auto seen = apply_step_seen.load()) seen(ApplyStep::CopyWhole, dirs);
  return GameDriveStaging(root, copy, mark, mark_made_here, true);
}

GameDriveStaging::GameDriveStaging(GameDriveStaging&& other) noexcept
    : root_(std::move(other.root_)),
      folder_(std::move(other.folder_)),
      mark_(std::move(other.mark_)),
      mark_made_here_(std::move(other.mark_made_here_)),
      delete_on_drop_(other.delete_on_drop_) {
  other.delete_on_drop_ = false;
}

GameDriveStaging::~GameDriveStaging() {
  if (delete_on_drop_) (void)delete_copy(root_, mark_made_here_);
}

Status<ClientError> GameDriveStaging::discard() {
  delete_on_drop_ = false;
  if (root_.empty()) return {};
  return delete_copy(root_, {});
}

void GameDriveStaging::apply_done() {
  if (!mark_.empty()) ::unlink(mark_.c_str());
}

void discard_unfinished_copy(const GameDirs& dirs) {
  // The mark is on the library's drive: a game without one costs no look at its own drive.
  struct stat st {};
  if (::lstat(game_drive_copy_mark(dirs).c_str(), &st) != 0) return;
  // The next apply of the same staged build takes a whole copy as it is. One that cannot be judged
  // now (its drive fails a read) stays with its mark for a job once the drive reads again.
  if (auto whole = copy_made_for_staged(dirs); !whole || *whole) return;
  const fs::path root = game_drive_staging_dir(dirs);
  struct stat at {};
  if (::lstat(root.c_str(), &at) != 0) {
    // A drive that does not answer, or one unplugged (the game's folder missing, a link to nothing,
    // or the empty folder it was mounted on), shows no copy while it still holds one: the mark
    // stays for a job once the drive is back.
    if (errno != ENOENT || !check_game_folder_there(dirs)) return;
  }
  (void)delete_copy(root, game_drive_copy_mark(dirs));
}

}  // namespace playvane::client
