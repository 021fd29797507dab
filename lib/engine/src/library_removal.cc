#include "playvane/engine/library_removal.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "playvane/engine/drive_wait_shown.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/library_paths.h"
#include "game_claim.h"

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

// Ends all of this launcher's work on the drive of the library at `path`, only that on `slug` where
// given: the waits and Plays entered there (drive_work.h) answer "Cancelled.", the jobs that write
// there are cancelled and leave the table, and the claims of Play and of uninstalls are given back,
// so that the games are free at once, to install elsewhere or again. Work that the drive gives back
// later finds itself let go of and changes nothing, there or in the table.
void end_work_there(Engine& engine, const std::string& path, const std::optional<std::string>& slug) {
  const auto entered = engine.drive_work.let_go(path, slug);
  engine.update_state([&](EngineState& s) {
    for (const auto& seen : std::as_const(s).games) {
      if (slug && seen.slug != *slug) continue;
      const bool job_there = job_writes_into(s, seen, path);
      const bool claimed_there =
          (seen.claim == GameClaim::Play || seen.claim == GameClaim::Uninstall) &&
          (installed_in(seen, path) || std::find(entered.begin(), entered.end(), seen.slug) != entered.end());
      if (!job_there && !claimed_there) continue;
      GameEntry& game = *find_game(s, seen.slug);
      if (job_there) {
        game.job->cancel.cancel();
        game.job.reset();
        game.install_target.reset();
      }
      if (claimed_there) give_claim_back(game);
    }
  });
}

// Takes `path` off the list, ends the work there and forgets the games there, its drive left alone.
// A game whose process runs there (or whose staged update is being applied after its end) keeps the
// library listed until it ends: those are not this launcher's to end.
Status<std::string> let_go_of_library(Engine& engine, const std::string& path) {
  const auto stored = store_settings(engine, [&](Settings& settings) -> Status<std::string> {
    if (engine.read_state([&](const EngineState& s) {
          return std::any_of(s.games.begin(), s.games.end(), [&](const GameEntry& g) {
            return installed_in(g, path) && (g.running || g.claim == GameClaim::Apply);
          });
        })) {
      return fail(std::string(kCloseGamesFirstText));
    }
    if (settings.libraries.size() < 2) return fail(std::string(kLastLibraryText));
    std::erase(settings.libraries, path);
    return {};
  });
  if (!stored) return stored;
  end_work_there(engine, path, std::nullopt);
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
  // Games or jobs there keep a library whose drive answers; one whose drive gives no answer is let
  // go of, with all the work there.
  if (refusal || holds_games) {
    const std::string refused = refusal ? std::move(*refusal) : std::string(kInTheWayText);
    if (!listed) return fail(refused);
    switch (drive_answer(engine, path, "remove_library", std::nullopt)) {
      case DriveAnswer::Answers: return fail(refused);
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
  // With `busy`, also this launcher's own work on the game (a job, a Play not started yet, an
  // uninstall), which keeps a game whose drive answers and is ended on one that does not. A game
  // whose process runs, or whose staged update is being applied, is never let go of.
  const auto refusal = [&](const EngineState& s, bool busy) -> std::optional<std::string> {
    const GameEntry* game = find_game(s, slug);
    if (!game) return "Unknown game";
    if (game->claim == GameClaim::Apply) return "Already working on this game.";
    if (game->running) return std::string(kCloseGameFirstText);
    if (busy && game->claim != GameClaim::None) return "Already working on this game.";
    if (busy && game->job) return std::string(kCloseGameFirstText);
    if (!game->installed) return not_installed_text();
    return std::nullopt;
  };
  std::optional<std::string> refused;
  std::optional<std::string> busy;
  const std::string library = engine.read_state([&](const EngineState& s) -> std::string {
    refused = refusal(s, false);
    if (refused) return {};
    busy = refusal(s, true);
    return find_game(s, slug)->installed->path.string();
  });
  if (refused) return fail(std::move(*refused));
  switch (drive_answer(engine, library, "forget_game", slug)) {
    case DriveAnswer::Answers:
      return fail(busy ? std::move(*busy) : std::string("Its drive answers: uninstall it instead."));
    case DriveAnswer::Cancelled: return fail(std::string(kCancelledText));
    case DriveAnswer::Silent: break;
  }
  end_work_there(engine, library, slug);
  // Forgotten first: a scan of a library not read yet would show it again from memory.
  engine.remembered_games.forget(library, slug);
  return engine.update_state([&](EngineState& s) -> Status<std::string> {
    // Judged again: a job or Play may have begun on the game since its work was ended.
    if (auto refused_now = refusal(s, true)) return fail(std::move(*refused_now));
    GameEntry* game = find_game(s, slug);
    if (game->installed->path.string() != library) return fail(not_installed_text());
    const std::string name = game->name;
    forget_install(*game);
    set_message(s, "Forgot " + name + " here. Its drive isn't answering; its files on that drive are kept.");
    return {};
  });
}

}  // namespace playvane::engine
