#include "playvane/engine/library_removal.h"

#include <algorithm>
#include <optional>

#include "playvane/engine/engine.h"
#include "playvane/engine/library_paths.h"

namespace playvane::engine {

namespace {

// Whether a job of `game` writes into the library at `path`. An install that has not chosen its
// library yet takes the default one when it starts, so it counts as writing there.
bool job_writes_into(const EngineState& s, const GameEntry& game, const std::string& path) {
  if (!game.job) return false;
  if (auto library = job_library(game, game.job->kind)) return same_library_path(library->path.string(), path);
  return game.job->kind == JobKind::Install && !s.settings.libraries.empty() &&
         same_library_path(s.settings.libraries.front(), path);
}

// Why `path` cannot leave the list now, if it cannot. A game whose install is under way already
// counts as installed there (its claim), but what its player waits for is the job, so the job is
// named first.
std::optional<std::string> removal_refusal(const EngineState& s, const std::string& path) {
  const auto& games = s.games;
  if (std::any_of(games.begin(), games.end(), [&](const GameEntry& g) { return job_writes_into(s, g, path); })) {
    return "Wait for the install into that library to finish, or cancel it.";
  }
  if (std::any_of(games.begin(), games.end(), [&](const GameEntry& g) {
        return g.installed && same_library_path(g.installed->path.string(), path);
      })) {
    return "Uninstall the games in that library first.";
  }
  if (s.settings.libraries.size() < 2) return "You need at least one library.";
  return std::nullopt;
}

}  // namespace

Status<std::string> remove_library(Engine& engine, const std::string& path) {
  // Judged inside the settings' writer, against the list it changes: a library added or removed
  // just before counts.
  return store_settings(engine, [&](Settings& settings) -> Status<std::string> {
    if (auto refusal = engine.read_state([&](const EngineState& s) { return removal_refusal(s, path); })) {
      return fail(std::move(*refusal));
    }
    std::erase(settings.libraries, path);
    return {};
  });
}

}  // namespace playvane::engine
