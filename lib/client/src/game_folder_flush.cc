#include "game_folder_flush.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include "file_flusher.h"
#include "file_io.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;
using core::UniqueFd;

namespace {

// Whether the fsync of manifest.json also commits every change made before it to the game's
// folder: one file system, and one whose journal commits in order.
bool journal_orders(int game, const fs::path& state_dir) {
  struct stat in_game {}, in_state {};
  if (::fstat(game, &in_game) != 0 || ::stat(state_dir.c_str(), &in_state) != 0) return false;
  if (in_game.st_dev != in_state.st_dev) return false;
  struct statfs type {};
  if (fstatfs_call.load()(game, &type) != 0) return false;
  switch (static_cast<std::uint32_t>(type.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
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

// A file system that keeps no folder on its own (it answers EINVAL), or cannot be written (then
// nothing changed there), has nothing to flush.
int flush_folder(int fd) {
  const int err = fsync_retry(fd, fsync_call.load());
  return err == EINVAL || err == ENOTSUP || err == EROFS ? 0 : err;
}

Status<ClientError> flush_each_folder(int game, const fs::path& install_dir, const StagedUpdate& staged) {
  // The folder that holds the game's folder (its real one, behind a link): a first install named
  // the game's folder there.
  if (UniqueFd up(::openat(game, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); up.valid()) {
    if (const int err = flush_folder(up.get())) return fail(io_error(err, install_dir.parent_path()));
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
    if (const int err = flush_folder(folder.empty() ? game : opened.get())) {
      return fail(io_error(err, join_manifest_path(install_dir, folder)));
    }
  }
  return {};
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
