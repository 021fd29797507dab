// add_library, remove_library and set_default_library: the list of library folders in the
// settings. Each success stores the settings (which wakes the refresh loop) and rescans the
// libraries. They run as tasks: the chosen folder and the libraries' drives may be slow or not
// answer, and each waits for them until the player cancels (library_drive.h); the rescan waits no
// longer than the engine's scan wait (library_scan.h). Each changes the list through the
// settings' one writer (store_settings); the state lock is held only to look through the game
// table;
// what may refuse a removal is judged in the engine (library_removal.h).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "commands.h"
#include "library_drive.h"
#include "playvane/client/atomic_write.h"
#include "playvane/client/game_dirs.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_removal.h"
#include "playvane/engine/library_scan.h"

namespace playvane::app {

namespace fs = std::filesystem;
using client::ClientError;

namespace {

// Cannot be listed, or lists nothing but "." and "..". An entry that fails to be read counts.
bool is_free_folder(const std::string& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return true;
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
  return errno == 0;  // a failed read counts as an entry
}

// The marker of `folder`, made when it has none: folder, parents, library.json {1, new id}.
Status<ClientError> claim_library_folder(const fs::path& folder) {
  auto marker = engine::read_library_file(folder);
  if (!marker) return fail(std::move(marker).error());
  if (*marker) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ClientError::from_io(ec));
  const engine::LibraryFile file{1, client::new_library_id(folder)};
  return client::write_atomic(folder / "library.json", engine::library_file_json(file));
}

// The list is changed as the settings' writer holds it, never from a copy taken before: two
// commands that each stored their own copy would lose one another's change.
Answer store_and_rescan(CommandContext& command, const engine::SettingsChange& change) {
  if (auto stored = engine::store_settings(*command.launcher, change); !stored) {
    return fail(std::move(stored).error());
  }
  engine::rescan_libraries(command.launcher);
  return json_null();
}

}  // namespace

Answer add_library_command(CommandContext& command) {
  PLAYVANE_ARG(path, command.args.text("path"));
  const std::string chosen = engine::trim_unicode_space(path);
  // The chosen folder may be on a drive that does not answer.
  auto made = change_on_library_drive<std::string>(*command.launcher, chosen, "add_library", std::nullopt,
                                                   [engine = command.launcher, chosen](engine::DriveChange& change) -> Result<std::string, std::string> {
    struct stat st;
    const bool has_marker = ::stat((fs::path(chosen) / "library.json").c_str(), &st) == 0;
    const fs::path folder = has_marker || is_free_folder(chosen) ? fs::path(chosen) : fs::path(chosen) / "Playvane";
    const std::string folder_text = folder.string();
    // The drive has answered the looks above; a Cancel sent while it was silent is judged here.
    if (!change.begin()) return fail(std::string(engine::kCancelledText));
    if (auto claimed = claim_library_folder(folder); !claimed) {
      return fail("Couldn't make a library at " + folder_text + ": " + claimed.error().text());
    }
    // Listed here, as part of the change: a Cancel past begin() is answered that the change is
    // being made before this work ends, and the folder made a library must then be listed too.
    if (auto stored = engine::store_settings(*engine, [&](engine::Settings& settings) -> Status<std::string> {
          if (std::find(settings.libraries.begin(), settings.libraries.end(), folder_text) == settings.libraries.end()) {
            settings.libraries.push_back(folder_text);
          }
          return {};
        });
        !stored) {
      return fail(std::move(stored).error());
    }
    return folder_text;
  });
  if (!made) return fail(std::move(made).error());
  engine::rescan_libraries(command.launcher);
  return json_null();
}

Answer remove_library_command(CommandContext& command) {
  PLAYVANE_ARG(path, command.args.text("path"));
  // An uninstall sent before the removal is judged first: the removal waits for the uninstalls
  // under way there, which hold their games until their deletion ends. That may wait for the
  // library's drive, so the removal's wait is shown and ends on Cancel too. Once that drive shows
  // as not answering, the deletion may wait for good: the removal goes on and lets go of it.
  const auto uninstalling = [&] {
    return command.launcher->read_state([&](const engine::EngineState& s) {
      const bool silent = std::any_of(s.libraries.begin(), s.libraries.end(), [&](const engine::LibraryStatus& l) {
        return l.path == path && !l.answering;
      });
      return !silent && std::any_of(s.games.begin(), s.games.end(), [&](const engine::GameEntry& g) {
        return g.claim == engine::GameClaim::Uninstall && g.installed && g.installed->path.string() == path;
      });
    });
  };
  if (!engine::wait_while_shown(*command.launcher, path, "remove_library", std::nullopt, uninstalling, {})) {
    return fail(std::string(engine::kCancelledText));
  }
  if (auto removed = engine::remove_library(*command.launcher, path); !removed) {
    return fail(std::move(removed).error());
  }
  engine::rescan_libraries(command.launcher);
  return json_null();
}

Answer set_default_library_command(CommandContext& command) {
  PLAYVANE_ARG(path, command.args.text("path"));
  return store_and_rescan(command, [&](engine::Settings& settings) -> Status<std::string> {
    auto it = std::find(settings.libraries.begin(), settings.libraries.end(), path);
    if (it == settings.libraries.end()) return fail(std::string("That isn't one of your libraries."));
    std::rotate(settings.libraries.begin(), it, it + 1);
    return {};
  });
}

}  // namespace playvane::app
