#include "playvane/engine/library_removal.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "playvane/engine/drive_wait_shown.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/library_paths.h"

namespace playvane::engine {

namespace {

constexpr std::string_view kCloseGamesFirstText = "Close the games in that library first.";
constexpr std::string_view kCloseGameFirstText = "Close the game and wait for downloads to finish first.";

// Whether a job of `game` writes into the library at `path`. An install that has not chosen its
// library yet takes the default one when it starts, so it counts as writing there.
bool job_writes_into(const EngineState& s, const GameEntry& game, const std::string& path) {
  if (!game.job) return false;
  if (auto library = job_library(game, game.job->kind)) return same_library_path(library->path.string(), path);
  return game.job->kind == JobKind::Install && !s.settings.libraries.empty() &&
         same_library_path(s.settings.libraries.front(), path);
}

bool installed_in(const GameEntry& game, const std::string& path) {
  return game.installed && same_library_path(game.installed->path.string(), path);
}

constexpr std::string_view kLastLibraryText = "You need at least one library.";
constexpr std::string_view kInTheWayText = "Uninstall the games in that library first.";

// Why `path` cannot leave the list while a job writes there. A game whose install is under way
// already counts as installed there (its claim), but what its player waits for is the job, so the
// job is named before the games.
std::optional<std::string> job_refusal(const EngineState& s, const std::string& path) {
  const auto& games = s.games;
  if (std::any_of(games.begin(), games.end(), [&](const GameEntry& g) { return job_writes_into(s, g, path); })) {
    return "Wait for the install into that library to finish, or cancel it.";
  }
  return std::nullopt;
}

enum class DriveAnswer { Answers, Silent, Cancelled };

// Whether the drive of the library at `path` answers now: not while its looks show it silent, else
// as a look of its own finds within the bound the status uses, so that a drive spinning up is never
// let go of.
DriveAnswer drive_answer(Engine& engine, const std::string& path, std::string command,
                         std::optional<std::string> slug) {
  if (!engine.drive_waits.answering(path)) return DriveAnswer::Silent;
  switch (look_at_drive_shown(engine, path, std::move(command), std::move(slug))) {
    case DriveWaits::Waited::Ended: return DriveAnswer::Answers;
    case DriveWaits::Waited::Cancelled: return DriveAnswer::Cancelled;
    case DriveWaits::Waited::Silent:
    case DriveWaits::Waited::Deadline: return DriveAnswer::Silent;
  }
  return DriveAnswer::Silent;
}

// The game as after an uninstall, but with nothing deleted (caller holds the state lock).
void forget_install(GameEntry& game) {
  game.remembered = false;
  game.installed.reset();
  game.installed_version.reset();
  game.launch.reset();
  game.staged_version.reset();
  game.plan.reset();
  game.error.reset();
  game.folder_missing = false;
  game.notice.reset();
  game.installed_size = 0;
}

// Takes `path` off the list and forgets the games there, its drive left alone. The refusals are
// judged again: a job may have begun on a game there while the drive was looked at.
Status<std::string> let_go_of_library(Engine& engine, const std::string& path) {
  const auto stored = store_settings(engine, [&](Settings& settings) -> Status<std::string> {
    if (auto refused = engine.read_state([&](const EngineState& s) -> std::optional<std::string> {
          if (auto jobs = job_refusal(s, path)) return jobs;
          // An uninstall under way there ends as the player asked whenever the drive answers.
          if (std::any_of(s.games.begin(), s.games.end(), [&](const GameEntry& g) {
                return installed_in(g, path) &&
                       (g.running || (g.claim != GameClaim::None && g.claim != GameClaim::Uninstall));
              })) {
            return std::string(kCloseGamesFirstText);
          }
          return std::nullopt;
        })) {
      return fail(std::move(*refused));
    }
    if (settings.libraries.size() < 2) return fail(std::string(kLastLibraryText));
    std::erase(settings.libraries, path);
    return {};
  });
  if (!stored) return stored;
  const auto listed = engine.read_state([](const EngineState& s) { return s.settings.libraries; });
  engine.remembered_games.keep_only(listed);
  engine.update_state([&](EngineState& s) {
    for (const auto& game : std::as_const(s).games) {
      if (installed_in(game, path)) forget_install(*find_game(s, game.slug));
    }
    set_message(s, "Removed " + path +
                       ". Its drive isn't answering, so its games are forgotten here; their files on that drive are kept.");
  });
  return {};
}

}  // namespace

Status<std::string> remove_library(Engine& engine, const std::string& path) {
  std::optional<std::string> refusal;
  bool holds_games = false;
  bool listed = false;
  engine.read_state([&](const EngineState& s) {
    refusal = job_refusal(s, path);
    holds_games = std::any_of(s.games.begin(), s.games.end(), [&](const GameEntry& g) { return installed_in(g, path); });
    listed = std::find(s.settings.libraries.begin(), s.settings.libraries.end(), path) != s.settings.libraries.end();
  });
  if (refusal) return fail(std::move(*refusal));
  if (holds_games) {
    if (!listed) return fail(std::string(kInTheWayText));
    switch (drive_answer(engine, path, "remove_library", std::nullopt)) {
      case DriveAnswer::Answers: return fail(std::string(kInTheWayText));
      case DriveAnswer::Cancelled: return fail(std::string(kCancelledText));
      case DriveAnswer::Silent: return let_go_of_library(engine, path);
    }
  }
  // Judged again inside the settings' writer, against the list it changes: a library added or
  // removed just before counts, and so does a game installed there meanwhile.
  return store_settings(engine, [&](Settings& settings) -> Status<std::string> {
    if (auto refused = engine.read_state([&](const EngineState& s) -> std::optional<std::string> {
          if (auto jobs = job_refusal(s, path)) return jobs;
          if (std::any_of(s.games.begin(), s.games.end(), [&](const GameEntry& g) { return installed_in(g, path); })) {
            return std::string(kInTheWayText);
          }
          return std::nullopt;
        })) {
      return fail(std::move(*refused));
    }
    if (settings.libraries.size() < 2) return fail(std::string(kLastLibraryText));
    std::erase(settings.libraries, path);
    return {};
  });
}

Status<std::string> forget_game(Engine& engine, const std::string& slug) {
  // Judged again once the drive was looked at: a job or Play may have begun on the game since.
  const auto refusal = [&](const EngineState& s) -> std::optional<std::string> {
    const GameEntry* game = find_game(s, slug);
    if (!game) return "Unknown game";
    if (game->claim != GameClaim::None) return "Already working on this game.";
    if (game->running || game->job) return std::string(kCloseGameFirstText);
    if (!game->installed) return not_installed_text();
    return std::nullopt;
  };
  std::optional<std::string> refused;
  const std::string library = engine.read_state([&](const EngineState& s) -> std::string {
    refused = refusal(s);
    if (refused) return {};
    return find_game(s, slug)->installed->path.string();
  });
  if (refused) return fail(std::move(*refused));
  switch (drive_answer(engine, library, "forget_game", slug)) {
    case DriveAnswer::Answers: return fail(std::string("Its drive answers: uninstall it instead."));
    case DriveAnswer::Cancelled: return fail(std::string(kCancelledText));
    case DriveAnswer::Silent: break;
  }
  // Forgotten first: a scan of a library not read yet would show it again from memory.
  engine.remembered_games.forget(library, slug);
  return engine.update_state([&](EngineState& s) -> Status<std::string> {
    if (auto refused_now = refusal(s)) return fail(std::move(*refused_now));
    GameEntry* game = find_game(s, slug);
    if (game->installed->path.string() != library) return fail(not_installed_text());
    const std::string name = game->name;
    forget_install(*game);
    set_message(s, "Forgot " + name + " here. Its drive isn't answering; its files on that drive are kept.");
    return {};
  });
}

}  // namespace playvane::engine
