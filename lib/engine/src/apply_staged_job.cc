// Making a staged update the installed build: at the end of a job when the game is not running,
// and after a running game has exited.
#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/running_game.h"
#include "apply_record.h"
#include "game_claim.h"
#include "game_started_since.h"
#include "job_start.h"

namespace playvane::engine {

// Holds the game lock across the whole apply, so no other holder of that lock on state_dir runs
// meanwhile; when the lock cannot be had, its error is returned and nothing is applied.
Result<std::optional<std::string>, client::ClientError> apply_staged_task(const client::GameDirs& dirs,
                                                                          const BeforeApplyChanges& ready) {
  auto lock = client::lock_game(dirs.state_dir);
  if (!lock) return fail(std::move(lock).error());
  return apply_staged_recorded(dirs, ready);  // the lock is released when `lock` goes
}

Status<client::ClientError> apply_staged_job(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                             const client::GameDirs& dirs,
                                             const std::optional<core::Manifest>& manifest,
                                             const BeforeApplyChanges& ready) {
  // Shown as "applying" before the blocking work starts; a game gone from the table, or one with
  // no job, is left alone.
  engine->update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    if (game && game->job) game->job->phase = "applying";
  });

  // Runs on the blocking pool with its own copies of dirs and ready; a failed apply returns before
  // the game's state changes.
  auto applied = on_blocking_pool<std::optional<std::string>>(
      *engine, [dirs, ready] { return apply_staged_task(dirs, ready); });
  if (!applied) return fail(std::move(applied).error());

  std::optional<core::Manifest> installed;
  // A manifest passed in is cloned; otherwise the installed manifest is read back after the apply,
  // and a failed read fails the job though the apply has already run.
  if (manifest) {
    installed = core::clone_manifest(*manifest);
  } else {
    auto read = client::read_installed_manifest(dirs.state_dir);
    if (!read) return fail(std::move(read).error());
    installed = std::move(read).value();
  }
  // Once applied, the staged version and plan are dropped; an entry removed meanwhile is skipped.
  engine->update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    if (!game) return;
    set_installed_manifest(*game, installed);
    game->staged_version.reset();
    game->plan.reset();
  });
  return {};
}

void take_finished_apply(Engine& engine, std::string_view slug, const client::GameDirs& dirs) {
  std::optional<core::Manifest> installed;
  // A failed read is not reported: the game is then given no manifest.
  if (auto read = client::read_installed_manifest(dirs.state_dir); read) installed = std::move(read).value();
  engine.update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    if (!game || !game->installed) return;
    auto here = client::game_dirs(game->installed->path, slug);
    // Only a game still installed at these same folders takes the result; one moved elsewhere
    // meanwhile keeps its state.
    if (!here || *here != dirs) return;
    set_installed_manifest(*game, installed);
    game->staged_version.reset();
    game->plan.reset();
  });
}

void apply_staged_after_exit(const std::shared_ptr<Engine>& engine, const std::string& slug) {
  HeldClaim claim(*engine, slug, GameClaim::Apply);  // taken by the watcher
  engine->hold_at(EngineOptions::HoldPoint::ApplyAfterExit, slug);
  auto dirs = engine->read_state([&](const EngineState& s) -> std::optional<client::GameDirs> {
    const GameEntry* game = find_game(s, slug);
    if (!game || !game->installed) return std::nullopt;
    auto made = client::game_dirs(game->installed->path, slug);
    if (!made) return std::nullopt;
    return std::move(made).value();
  });
  if (!dirs) return;
  std::shared_ptr<RunningGame> started_since;
  // The ready check runs inside the apply: a game started again since its exit fails it as busy,
  // and its RunningGame is kept for the watcher below.
  auto applied = apply_staged_job(engine, slug, *dirs, std::nullopt, [&]() -> Status<client::ClientError> {
    started_since = game_started_since(dirs->state_dir);
    if (started_since) return fail(client::ClientError::busy(slug));
    engine->hold_at(EngineOptions::HoldPoint::ApplyAfterExitJudged, slug);
    return {};
  });
  if (started_since) {
    // The apply's claim is given back in the same change that takes the game in, so that the
    // watcher finds the game free to claim for the apply once that game ends.
    watch_game_started_since(engine, slug, std::move(started_since), [](GameEntry& game) {
      if (game.claim == GameClaim::Apply) give_claim_back(game);
    });
    claim.released();
    return;
  }
  // Any other failure is stored as the game's error text, worded as an update's, since no caller
  // is waiting for it.
  if (applied) return;
  engine->update_state([&](EngineState& s) {
    if (GameEntry* game = find_game(s, slug)) game->error = job_error_text(applied.error(), JobKind::Update);
  });
}

}  // namespace playvane::engine
