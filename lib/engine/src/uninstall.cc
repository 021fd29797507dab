#include <sys/stat.h>

#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/game_files.h"

namespace playvane::engine {

namespace fs = std::filesystem;

namespace {

// Whether a folder on the way from `root` to root/<manifest_path> is a symbolic link (or not a
// folder): deleting through it would reach outside the game.
bool goes_through_link(const fs::path& root, std::string_view manifest_path) {
  fs::path at = root;
  std::size_t start = 0;
  for (std::size_t slash = manifest_path.find('/'); slash != std::string_view::npos;
       slash = manifest_path.find('/', start)) {
    at /= std::string(manifest_path.substr(start, slash - start));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;  // missing: nothing below it to delete
    if (!S_ISDIR(st.st_mode)) return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

std::string not_installed_text() { return "Not installed"; }

Status<client::ClientError> uninstall_files_task(const client::GameDirs& dirs, bool delete_extras) {
  {
    auto lock = client::lock_game(dirs.state_dir);
    if (!lock) return fail(std::move(lock).error());
    auto manifest = client::read_installed_manifest(dirs.state_dir);
    if (!manifest) return fail(std::move(manifest).error());
    if (manifest->has_value()) {
      for (const auto& file : (*manifest)->files) {
        // manifest.json is read from disk without validation: a path that could leave the
        // install folder is skipped, and so is one that reaches its file through a link.
        if (!core::is_safe_path(file.path) || goes_through_link(dirs.install_dir, file.path)) continue;
        if (auto removed = client::remove_path(client::join_manifest_path(dirs.install_dir, file.path)); !removed) {
          return removed;
        }
        client::prune_empty_dirs(dirs.install_dir, file.path);
      }
    }
    if (delete_extras) {
      if (auto removed = client::remove_path(dirs.install_dir); !removed) return removed;
    } else {
      std::error_code ignored;
      fs::remove(dirs.install_dir, ignored);  // only an empty folder goes
    }
  }
  if (auto removed = client::remove_path(dirs.download_dir); !removed) return removed;
  return client::remove_path(dirs.state_dir);
}

}  // namespace playvane::engine
