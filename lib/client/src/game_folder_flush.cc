#include "game_folder_flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file_flusher.h"
#include "file_io.h"
#include "mount_journal.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;
using core::UniqueFd;

namespace {

// Whether the fsync of manifest.json also commits every change made before it to the game's
// folder: one file system, and one whose journal commits in order (mount_journal.h: an ext2, or
// an ext4 made without a journal, has none, whatever fstatfs calls it).
bool journal_orders(int game, const fs::path& state_dir) {
  struct stat in_game {}, in_state {};
  if (::fstat(game, &in_game) != 0 || ::stat(state_dir.c_str(), &in_state) != 0) return false;
  if (in_game.st_dev != in_state.st_dev) return false;
  return journal_commits_in_order(game);
}

// Every folder that holds a built or removed path, relative to the game's folder ("" for the
// folder itself): each folder that gained or lost a name is among them, and so is the parent of
// every folder that was made or moved over whole.
std::set<std::string, std::less<>> changed_folders(const StagedUpdate& staged) {
  std::set<std::string, std::less<>> folders{""};
  for (const auto* list : {&staged.build, &staged.remove}) {
    for (const std::string_view path : *list) {
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        folders.emplace(path.substr(0, slash));
      }
    }
  }
  return folders;
}

// A file system that keeps no folder (or file) on its own (it answers EINVAL), or cannot be
// written (then nothing changed there), has nothing to flush.
int flush_open(int fd) {
  const int err = fsync_retry(fd, fsync_call.load());
  return err == EINVAL || err == ENOTSUP || err == EROFS ? 0 : err;
}

// A folder's fsync does not always reach the drive. A FUSE layer that has no folder fsync of its
// own (bindfs, which shows a folder of another file system elsewhere) answers ENOSYS, and the
// kernel then gives every folder fsync on that mount success without asking it again: nothing is
// flushed. A file's fsync is what such a layer passes on, to the same file of the file system
// below. So after the folders one file of the game is fsynced, its access and modification times
// first set to what they are: that changes nothing but the file's ctime, which puts the file in
// the newest transaction of the file system below, never in one already committed. Where that
// file system keeps a journal that commits in order (ext3/4 with one, XFS), the fsync then commits
// the journal up to it, and with it every rename, removal and change of mode made before. Below
// the layer, Btrfs (whose fsync writes what it names) and an ext2 or an ext4 without a journal are
// not reached by it, nor by anything else the launcher can ask through the layer: syncfs reaches
// no FUSE daemon, and sync(2) would wait for every drive of the machine, one that does not answer
// too.
//
// A file of the game rather than a new one of the launcher's: a new file would be made and
// deleted again, and a drive pulled before its deletion reached the disk would bring it back. The
// first regular file this user may touch (below) is taken, looked for folder by folder from the
// game's folder, the launcher's folder and whatever a player mounted inside left out. On a FUSE
// drive whose folder fsync works (exFAT, NTFS) this costs one fsync more.
constexpr int kNoFile = -1;
constexpr int kFolderDepth = 8;

// Puts the open file in the newest transaction of the file system below: its two times set to the
// values they have, where this user may (its owner, or root), else its access time set to now
// where this user may write it (another player's file in a library they share). False where
// neither was allowed: that file's fsync would commit nothing. A file of this user's is flushed
// even where a drive refused both, as such a drive's folder fsync works.
//
// Not its mode, nor its owner: a layer passes on what it is asked, not what it shows. bindfs
// shows modes changed by --perms and owners by --map or --force-user, so a chmod to the mode
// shown made the real file 0666 under --perms=a+w and 0600 under --perms=og-rwx, and
// --chmod-ignore answers a chmod without passing it on (then nothing was flushed). Times are
// passed on as they are, in nanoseconds. Both, read afresh from the layer (not its cache): bindfs
// built on FUSE 2 drops a change of the access time alone, and the mtime read is the one put back.
// The game's lock is held, so nothing writes the file between the read and the change.
bool touch(int file) {
  struct statx now {};
  constexpr unsigned kTimes = STATX_ATIME | STATX_MTIME;
  if (::statx(file, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, kTimes, &now) == 0 &&
      (now.stx_mask & kTimes) == kTimes) {
    const struct timespec same[2] = {{now.stx_atime.tv_sec, now.stx_atime.tv_nsec},
                                     {now.stx_mtime.tv_sec, now.stx_mtime.tv_nsec}};
    if (::futimens(file, same) == 0) return true;
  }
  const struct timespec access_now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  return ::futimens(file, access_now) == 0;
}

// 0 or the fsync's errno value once a file was flushed; kNoFile where none was found on `drive`.
int flush_a_file_below(int folder, dev_t drive, int depth) {
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return kNoFile;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), &::closedir);
  if (!dir) {
    ::close(listed);
    return kNoFile;
  }
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (depth == 0 && name == kGameDriveStagingName)) continue;
    struct stat st {};
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != drive) continue;
    if (S_ISDIR(st.st_mode)) folders.emplace_back(name);
    if (!S_ISREG(st.st_mode)) continue;
    UniqueFd file(::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != drive) continue;
    if (!touch(file.get()) && st.st_uid != ::geteuid()) continue;
    return flush_open(file.get());
  }
  if (depth + 1 >= kFolderDepth) return kNoFile;
  for (const auto& name : folders) {
    UniqueFd below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below.valid()) continue;
    if (const int err = flush_a_file_below(below.get(), drive, depth + 1); err != kNoFile) return err;
  }
  return kNoFile;
}


Status<ClientError> flush_each_folder(int game, const fs::path& install_dir, const StagedUpdate& staged) {
  // The folder that holds the game's folder (its real one, behind a link): a first install named
  // the game's folder there.
  if (UniqueFd up(::openat(game, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); up.valid()) {
    if (const int err = flush_open(up.get())) return fail(io_error(err, install_dir.parent_path()));
  }
  for (const auto& folder : changed_folders(staged)) {
    UniqueFd opened;
    if (!folder.empty()) {
      // A folder the removals pruned is gone, and its parent is in the list too.
      ParentDir parent;
      if (open_parent(install_dir, folder, false, parent) != 0) continue;
      opened = UniqueFd(::openat(parent.fd.get(), parent.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!opened.valid()) continue;
    }
    if (const int err = flush_open(folder.empty() ? game : opened.get())) {
      return fail(io_error(err, join_manifest_path(install_dir, folder)));
    }
  }
  return flush_through_a_file(game, install_dir);
}

}  // namespace

Status<ClientError> flush_through_a_file(int game, const fs::path& install_dir) {
  struct stat st {};
  if (::fstat(game, &st) != 0) return fail(io_error(errno, install_dir));
  if (const int err = flush_a_file_below(game, st.st_dev, 0); err != 0 && err != kNoFile) {
    return fail(io_error(err, install_dir));
  }
  return {};
}

Status<ClientError> flush_game_folder_changes(const GameDirs& dirs, const StagedUpdate& staged) {
  // Followed where the game's folder is a link: the changes are on the drive it leads to.
  UniqueFd game(::open(dirs.install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!game.valid()) {
    if (errno == ENOENT) return {};  // a build of no files, onto nothing installed
    return fail(io_error(errno, dirs.install_dir));
  }
  if (journal_orders(game.get(), dirs.state_dir)) return {};
  if (syncfs_writes_every_file(game.get())) {
    if (syncfs_call.load()(game.get()) != 0) return fail(io_error(errno, dirs.install_dir));
    return {};
  }
  return flush_each_folder(game.get(), dirs.install_dir, staged);
}

}  // namespace playvane::client
