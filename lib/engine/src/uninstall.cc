#include <sys/stat.h>

#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/launcher_update.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/user_message.h"
#include "apply_record.h"
#include "game_claim.h"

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

// The files of the installed build, then, while an apply is recorded, those of the staged build
// where staged.json can be read: an apply stopped half-way has moved some of the latter in
// already, under names manifest.json does not know. Without a recorded apply the staged build is
// an update waiting for the game's end, none of its files is in the folder yet, and a path only it
// has may hold the player's own file (a settings file the next build starts to ship), or, where
// the installed build has a folder, a folder of them. Deleting needs no space and no valid staged
// record, so the uninstall frees a game on a full disk or beside a damaged staged.json, where
// finishing that apply (which writes) would fail; a staged.json that cannot be read only leaves
// its moved files to `delete_extras`.
std::vector<std::string> paths_to_delete(const std::optional<core::Manifest>& installed,
                                         const client::GameDirs& dirs) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> listed;
  auto add = [&](const core::Manifest& manifest) {
    for (const auto& file : manifest.files) {
      if (listed.insert(file.path).second) paths.push_back(file.path);
    }
  };
  if (installed) add(*installed);
  if (!apply_recorded(dirs)) return paths;
  if (auto staged = client::read_staged(dirs.download_dir); staged && staged->has_value()) add((*staged)->manifest);
  return paths;
}

// manifest.json, or none where a torn one can be done without: with `delete_extras` the whole
// install folder goes, so no file needs telling apart. Without it, the player's files would have
// to be guessed at, so nothing is deleted and the player is told the way that still works. Only a
// file that does not parse is treated so: one that cannot be read says why with its Io error.
Result<std::optional<core::Manifest>, client::ClientError> manifest_to_delete(const fs::path& state_dir,
                                                                               bool delete_extras) {
  auto manifest = client::read_installed_manifest(state_dir);
  if (manifest || manifest.error().kind != client::ClientError::Kind::Json) return manifest;
  if (delete_extras) return std::optional<core::Manifest>();
  return fail(client::ClientError::user_message(
      "The record of this game's files is damaged, so they can't be told apart from files the game created. "
      "Uninstalling it with those files deleted too still works."));
}

}  // namespace

Status<std::string> uninstall_game(const std::shared_ptr<Engine>& engine, std::string_view slug, bool delete_extras) {
  auto dirs = engine->update_state([&](EngineState& s) -> Result<client::GameDirs, std::string> {
    GameEntry* game = find_game(s, slug);
    if (!game) return fail(std::string("Unknown game"));
    // A restart ends the process, and a deletion cut short leaves a game installed without files.
    if (s.restarts_under_way > 0) return fail(std::string(kRestartingText));
    // Play starting the game or an apply writing its folders: deleting under them would leave
    // a running game without files or a half-written folder behind.
    if (game->claim != GameClaim::None) return fail(std::string("Already working on this game."));
    if (game->running || game->job) return fail(std::string("Close the game and wait for downloads to finish first."));
    if (!game->installed) return fail(not_installed_text());
    auto made = client::game_dirs(game->installed->path, slug);
    if (!made) return fail(not_installed_text());
    game->claim = GameClaim::Uninstall;
    return std::move(made).value();
  });
  if (!dirs) return fail(std::move(dirs).error());
  HeldClaim claim(*engine, std::string(slug), GameClaim::Uninstall);
  engine->hold_at(EngineOptions::HoldPoint::UninstallDeletion, slug);

  Result<Status<client::ClientError>, std::string> deleted = fail(std::string());
  try {
    deleted = engine->runtime.blocking([d = *dirs, delete_extras] { return uninstall_files_task(d, delete_extras); });
  } catch (const std::exception& e) {
    return fail(std::string("The uninstall task failed: ") + e.what());
  }
  if (!*deleted) return fail(user_message(deleted->error()));

  // Nothing could change the installation while the claim was held: the reset applies to what the
  // uninstall began from.
  engine->update_state([&](EngineState& s) {
    if (GameEntry* game = find_game(s, slug)) {
      game->claim = GameClaim::None;
      game->installed.reset();
      game->installed_version.reset();
      game->launch.reset();
      game->staged_version.reset();
      game->plan.reset();
      game->error.reset();
      game->notice.reset();
      game->installed_size = 0;
    }
    ++s.uninstalls_done;
  });
  claim.released();
  rescan_libraries(engine);
  engine->refresh_requested.notify();
  return {};
}

std::string not_installed_text() { return "Not installed"; }

Status<client::ClientError> uninstall_files_task(const client::GameDirs& dirs, bool delete_extras) {
  {
    auto lock = client::lock_game(dirs.state_dir);
    if (!lock) return fail(std::move(lock).error());
    auto manifest = manifest_to_delete(dirs.state_dir, delete_extras);
    if (!manifest) return fail(std::move(manifest).error());
    for (const auto& path : paths_to_delete(*manifest, dirs)) {
      // The manifests are read from disk without validation: a path that could leave the install
      // folder is skipped, and so is one that reaches its file through a link.
      if (!core::is_safe_path(path) || goes_through_link(dirs.install_dir, path)) continue;
      if (auto removed = client::remove_path(client::join_manifest_path(dirs.install_dir, path)); !removed) {
        return removed;
      }
      client::prune_empty_dirs(dirs.install_dir, path);
    }
    if (delete_extras) {
      if (auto removed = client::remove_path(dirs.install_dir); !removed) return removed;
    } else {
      std::error_code ignored;
      fs::remove(dirs.install_dir, ignored);  // only an empty folder goes
    }
    // The staged build goes while the lock is held: whoever takes the lock next and finishes a
    // recorded apply then finds nothing staged, and writes nothing back into a game being deleted.
    if (auto removed = client::remove_path(dirs.download_dir); !removed) return removed;
    // A download folder an apply renamed aside and did not finish deleting: only the next apply
    // or download of this game would remove it, and there will be none.
    if (auto removed = client::remove_path(client::discarded_download_dir(dirs)); !removed) return removed;
  }
  return client::remove_path(dirs.state_dir);
}

}  // namespace playvane::engine
