// install, update, repair, cancel, set_channel, refresh and open_folder: each looks the game up
// under the state lock and hands over to an engine operation; the work's progress and outcome
// reach the page only through the snapshot. What install and set_channel read or write on a
// library's drive is waited for however long the drive takes, until the player cancels
// (library_drive.h).
#include <algorithm>

#include "commands.h"
#include "library_drive.h"
#include "playvane/client/game_dirs.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/show_folder.h"

namespace playvane::app {

namespace fs = std::filesystem;

namespace {

// A library the page named: listed in the settings (exact text) and carrying a usable marker. The
// launcher's own library is claimed when it has none yet, as the first library is, where it is the
// launcher's own folder (own_library_makeable), never a drive that may be away.
Result<engine::LibraryRef, std::string> named_library(engine::Engine& engine, const std::string& text,
                                                     const std::string& slug) {
  const bool listed = engine.read_state([&](const engine::EngineState& s) {
    return std::find(s.settings.libraries.begin(), s.settings.libraries.end(), text) != s.settings.libraries.end();
  });
  if (!listed) return fail(text + " isn't one of your libraries.");
  // The launcher's own folder is made again should it be gone; any other library, and the
  // launcher's own where the player put a link or a drive there, is only read.
  const bool own = text == engine::own_library_path(engine);
  return on_library_drive<engine::LibraryRef>(engine, text, "install", slug,
                                              [text, own]() -> Result<engine::LibraryRef, std::string> {
    if (own && engine::own_library_makeable(text)) return engine::claim_library_at(text);
    auto marker = engine::parse_library_file(fs::path(text) / "library.json");
    if (!marker) return fail(marker.error().text());
    if (!*marker) return fail("The library at " + text + " isn't there. Is its drive connected?");
    if ((*marker)->format > 1) return fail(client::ClientError::integrity(text + " was made by a newer Playvane").text());
    return engine::LibraryRef{fs::path(text), (*marker)->id};
  });
}

// The first library of the settings, claimed when it has no marker yet.
Result<engine::LibraryRef, std::string> first_library(engine::Engine& engine, const std::string& slug) {
  auto first = engine::default_library_path(engine);
  if (!first) return fail(std::string("Add a library in Settings first."));
  return on_library_drive<engine::LibraryRef>(engine, *first, "install", slug,
                                              [root = *first] { return engine::claim_library_at(root); });
}

Answer begin(CommandContext& command, engine::JobKind kind) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  return null_or(engine::begin_job(command.launcher, slug, kind));
}

}  // namespace

Answer install_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  PLAYVANE_ARG(library_text, command.args.optional_text("library"));
  auto library = library_text ? named_library(*command.launcher, *library_text, slug)
                              : first_library(*command.launcher, slug);
  if (!library) return fail(std::move(library).error());
  {
    std::lock_guard lock(command.launcher->state_lock);
    if (auto* game = engine::find_game(command.launcher->state, slug); game != nullptr && !game->installed) {
      game->install_target = *library;
    }
  }
  return null_or(engine::begin_job(command.launcher, slug, engine::JobKind::Install));
}

Answer update_command(CommandContext& command) { return begin(command, engine::JobKind::Update); }

// downloadAgain: the player's choice to get back a game whose folder isn't there (its snapshot's
// folder_missing); without it such a repair is refused, as a drive that is away is no deleted folder.
Answer repair_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  PLAYVANE_ARG(download_again, command.args.optional_boolean("downloadAgain"));
  return null_or(engine::begin_job(command.launcher, slug, engine::JobKind::Repair,
                                   {.download_again = download_again.value_or(false)}));
}

// slug: the game's job and every wait for a drive made for the game; wait: one shown wait for a
// drive (the snapshot's drive_waits), a library command's among them.
Answer cancel_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.optional_text("slug"));
  PLAYVANE_ARG(wait, command.args.optional_number("wait"));
  // One of the two names what to cancel: without either, the text of a missing slug, as before.
  if (!slug && !wait) return fail(std::move(command.args.text("slug")).error());
  if (wait) (void)engine::cancel_drive_wait(*command.launcher, *wait);
  if (slug) {
    command.launcher->update_state([&](engine::EngineState& s) {
      if (auto* game = engine::find_game(s, *slug); game != nullptr && game->job) game->job->cancel.cancel();
      for (const auto& shown : s.drive_waits) {
        if (shown.slug == *slug) shown.cancel.cancel();
      }
    });
  }
  return json_null();
}

Answer set_channel_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  PLAYVANE_ARG(channel, command.args.text("channel"));
  // An installed game's branch is written into its library's state folder.
  auto library = command.launcher->read_state([&](const engine::EngineState& s) -> std::optional<std::string> {
    const auto* game = engine::find_game(s, slug);
    if (game == nullptr || !game->installed) return std::nullopt;
    return game->installed->path.string();
  });
  if (!library) return null_or(engine::switch_channel(*command.launcher, slug, channel));
  auto switched = change_on_library_drive<bool>(
      *command.launcher, *library, "set_channel", slug,
      [engine = command.launcher, slug, channel](engine::DriveChange& change) -> Result<bool, std::string> {
        if (auto done = engine::switch_channel(*engine, slug, channel, &change); !done) {
          return fail(std::move(done).error());
        }
        return true;
      });
  if (!switched) return fail(std::move(switched).error());
  return json_null();
}

Answer refresh_command(CommandContext& command) {
  engine::run_refresh(command.launcher, true);
  return json_null();
}

Answer open_folder_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  auto dirs = command.launcher->read_state([&](const engine::EngineState& s) -> std::optional<client::GameDirs> {
    const auto* game = engine::find_game(s, slug);
    return game != nullptr ? installed_dirs(*game) : std::nullopt;
  });
  if (!dirs) return fail(engine::not_installed_text());
  // The session bus and the opener may take their time: never on the main thread.
  command.launcher->runtime.spawn(
      [engine = command.launcher, folder = dirs->install_dir] { engine::show_folder(folder, *engine); });
  return json_null();
}

}  // namespace playvane::app
