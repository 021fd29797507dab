#include "game_folder_flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>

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
// below. So after the folders, a new file of the launcher's own is made in the game's folder and
// fsynced. Where the file system below keeps a journal that commits in order (ext3/4 with one,
// XFS), that fsync commits the journal up to the file's creation, and with it every rename,
// removal and change of mode the apply made before it; the file is new, so its creation is in
// the newest transaction, never in one already committed. Below the layer, Btrfs (whose fsync
// writes what it names) and an ext2 or an ext4 without a journal are not reached by it, nor by
// anything else the launcher can call through the layer: syncfs reaches no FUSE daemon, and
// sync(2) would wait for every drive of the machine, one that does not answer too. On a FUSE
// drive whose folder fsync works (exFAT, NTFS) it costs one small file.
//
// The file is named as the launcher's folder, inside that folder: no file of the game can be
// there (check_staged_paths refuses that top-level name), whatever of a copy is left in it. It
// goes again at once, unflushed: a drive pulled before its next flush may bring it back, in the
// launcher's folder, which listings never show and the next copy or the uninstall deletes.
Status<ClientError> flush_through_a_new_file(int game, const fs::path& install_dir) {
  const std::string name(kGameDriveStagingName);
  const fs::path folder = install_dir / name;
  const fs::path file = folder / name;
  bool made = false;
  if (::mkdirat(game, name.c_str(), 0700) == 0) {
    made = true;
  } else if (errno == EROFS) {
    return {};
  } else if (errno != EEXIST) {
    return fail(io_error(errno, folder));
  }
  UniqueFd in(::openat(game, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return fail(io_error(errno, folder));
  UniqueFd written;
  int err = create_new_at(in.get(), name.c_str(), 0600, written);
  if (err == 0) err = write_all(written.get(), "\n", 1);
  if (err == 0) err = flush_open(written.get());
  if (written.valid()) {
    if (const int closed = written.close(); err == 0) err = closed;
    ::unlinkat(in.get(), name.c_str(), 0);
  }
  if (made) ::unlinkat(game, name.c_str(), AT_REMOVEDIR);
  if (err != 0) return fail(io_error(err, file));
  return {};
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
  return flush_through_a_new_file(game, install_dir);
}

}  // namespace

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
