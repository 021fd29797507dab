// The body of every game job: the common start, the install claim, and the install and update
// flow (fetch the branch's build, stage it unless it is staged or installed already, then apply
// it at once or leave it staged while the game runs). The repair flow is in repair_job.cc.

#include <sys/stat.h>
#include <unistd.h>

#include "playvane/client/apply_staged.h"
#include "playvane/client/download_stage.h"
#include "playvane/client/folder_there.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/core/plan.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/drive_wait_shown.h"
#include "apply_record.h"
#include "game_started_since.h"
#include "job_start.h"

namespace playvane::engine {

Result<JobStart, client::ClientError> start_job(Engine& engine, const std::string& slug, JobKind kind) {
  JobStart start;
  start.client = current_client(engine);
  std::optional<LibraryRef> library;
  const bool found = engine.read_state([&](const EngineState& s) {
    const GameEntry* game = find_game(s, slug);
    if (!game) return false;
    start.name = game->name;
    start.channel = game->channel;
    start.download_again = game->job && game->job->download_again;
    library = job_library(*game, kind);
    return true;
  });
  if (!found) return fail(client::ClientError::user_message("Unknown game"));
  // Only an install claims a library; anything else would leave a build that nothing owns.
  if (!library && kind != JobKind::Install) return fail(client::ClientError::user_message(not_installed_text()));
  if (!library) {
    auto chosen = default_library(engine);
    if (!chosen) {
      return fail(client::ClientError::io_failure(std::move(chosen).error()));
    }
    library = std::move(chosen).value();
  }
  auto dirs = client::game_dirs(library->path, slug);
  if (!dirs) return fail(std::move(dirs).error());
  // What is seen on another drive now is remembered for when that drive is away: an empty games
  // folder, or game's folder, is then told from one the player emptied.
  client::remember_folders_on_other_drives(library->path, {slug});
  if (kind == JobKind::Install) {
    if (auto there = client::check_library_games_there(library->path, slug); !there) return fail(std::move(there).error());
  }
  start.library = std::move(*library);
  start.dirs = std::move(dirs).value();
  return start;
}

namespace {

// Whether install.json still names the game: another launcher may have uninstalled it since this
// one's table was made, and a job that went on would make its folders again as a game no launcher
// lists (install.json is what the scans list).
Status<client::ClientError> still_installed(const client::GameDirs& dirs) {
  auto record = client::read_install_state(dirs.state_dir);
  if (!record) return fail(std::move(record).error());
  // game_dirs names the state folder by the slug.
  if (!*record || (*record)->game != dirs.state_dir.filename().string()) {
    return fail(client::ClientError::user_message(not_installed_text()));
  }
  return {};
}

}  // namespace

Result<client::GameLock, client::ClientError> lock_for_job(Engine& engine, const client::GameDirs& dirs) {
  // Asked first too, so that a job of a game uninstalled meanwhile makes no state folder for its lock.
  if (auto installed = still_installed(dirs); !installed) return fail(std::move(installed).error());
  auto lock = client::lock_game(dirs.state_dir);
  if (!lock) return fail(std::move(lock).error());
  // The uninstall deletes install.json last under this lock.
  if (auto installed = still_installed(dirs); !installed) return fail(std::move(installed).error());
  auto finished = on_blocking_pool<bool>(engine, [&]() -> Result<bool, client::ClientError> {
    auto done = finish_interrupted_apply(dirs);
    // A copy onto the game's drive that a launcher killed while making it left: the game's first
    // job after it deletes it here, as the library scan never reads a game's own drive.
    if (done) client::discard_unfinished_copy(dirs);
    // What a repair stopped before its end left (a launcher killed while it fetched): no other job
    // takes it up, and the game's next job of any kind deletes it here, once an apply of it that
    // was under way is finished.
    if (done) discard_repair_leftovers(dirs);
    return done;
  });
  if (!finished) return fail(std::move(finished).error());
  // game_dirs names the state folder by the slug.
  if (*finished) take_finished_apply(engine, dirs.state_dir.filename().string(), dirs);
  return std::move(lock).value();
}

namespace {

// Steps under the game lock: finish an interrupted apply, reuse a staged or installed build equal
// to the new one, else plan and stage. Gives nothing; the staged build (if any) is in download_dir.
Status<client::ClientError> stage_new_build(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                            const JobStart& start, const core::Manifest& target,
                                            const std::optional<client::ChunkScope>& scope,
                                            const client::CancelFlag& cancel) {
  const client::GameDirs& dirs = start.dirs;
  auto lock = lock_for_job(*engine, dirs);
  if (!lock) return fail(std::move(lock).error());

  // An installed game whose folder is missing or empty is on a drive the player unplugged: the
  // update would fetch the changed files only to have the apply refuse them, or, with a build
  // that changes every file, install it afresh on the library's drive, where the drive hides it
  // once plugged in again. Asked before the staged build is judged, which stays for the retry.
  // Asked on the job's own thread, not the pool for blocking work: it is the first look at the
  // game's own drive, and on a drive that does not answer it waits for good, where the updates of
  // a few games there would take every thread of the pool and hold up every other game's job.
  auto installed = client::read_installed_manifest(dirs.state_dir);
  if (!installed) return fail(std::move(installed).error());
  if (installed->has_value() && !(*installed)->files.empty()) {
    if (auto there = client::check_game_folder_there(dirs); !there) return there;
  }

  auto staged = client::read_staged(dirs.download_dir);
  if (!staged) return fail(std::move(staged).error());
  if (staged->has_value()) {
    if (core::manifest_equals((*staged)->manifest, target)) return {};
    if (auto removed = client::remove_path(dirs.download_dir); !removed) return removed;
  }

  // The build wanted is the one installed (the branch went back, say): what a stopped install or
  // update of another build left in the download folder is wanted no more, and goes here.
  if (installed->has_value() && core::manifest_equals(**installed, target)) {
    if (auto cleared = client::remove_path(client::discarded_download_dir(dirs)); !cleared) return cleared;
    return client::remove_path(dirs.download_dir);
  }

  core::UpdatePlan plan = core::plan_update(*installed, target.files);
  const client::ProgressFn progress = job_progress_fn(engine, slug, cancel);
  return on_blocking_pool<void>(*engine, [&] {
    return client::download_and_stage(*start.client, dirs, target, std::move(plan), scope, progress, cancel);
  });
}

Result<JobOutcome, client::ClientError> run_install_or_update(const std::shared_ptr<Engine>& engine,
                                                              const std::string& slug, const JobStart& start,
                                                              const client::CancelFlag& cancel) {
  auto pointer = client::fetch_pointer_fresh(*start.client, slug, start.channel);
  if (!pointer) return fail(std::move(pointer).error());
  auto target = client::fetch_manifest(*start.client, *pointer);
  if (!target) return fail(std::move(target).error());
  auto installed = client::read_installed_manifest(start.dirs.state_dir);
  if (!installed) return fail(std::move(installed).error());
  DownloadPlan estimate = download_size(*installed, *target);
  const auto scope = client::private_chunk_scope(*pointer);
  engine->update_state([&](EngineState& s) {
    if (GameEntry* game = find_game(s, slug)) {
      game->latest = *pointer;
      game->plan = std::move(estimate);
    }
  });
  if (auto valid = core::validate_manifest(*target); !valid) {
    return fail(client::ClientError::from_content(std::move(valid).error()));
  }

  if (auto staged = stage_new_build(engine, slug, start, *target, scope, cancel); !staged) {
    return fail(std::move(staged).error());
  }

  // A running game keeps its files: the build stays staged until the game closes. The check and
  // the staged version are one critical section, so the game's watcher cannot miss it.
  const bool running = engine->update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    if (!game || !game->running) return false;
    game->staged_version = target->version;
    game->notice = staged_notice_text(target->version);
    return true;
  });
  if (running) return JobOutcome{};

  // The files move here; the table learns of the new build together with the end of the job.
  engine->update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    if (game && game->job) game->job->phase = "applying";
  });
  const client::GameDirs dirs = start.dirs;
  // The table has the game idle, but another user's launcher may have played it since this one
  // last read running.json: that game keeps its files, and the update waits for its end.
  std::shared_ptr<RunningGame> started_since;
  const BeforeApplyChanges ready = [&]() -> Status<client::ClientError> {
    started_since = game_started_since(dirs.state_dir);
    if (started_since) return fail(client::ClientError::busy(slug));
    return {};
  };
  auto applied =
      on_blocking_pool<std::optional<std::string>>(*engine, [dirs, ready] { return apply_staged_task(dirs, ready); });
  if (started_since) {
    const std::string version = target->version;
    watch_game_started_since(engine, slug, std::move(started_since),
                             [&](GameEntry& game) {
                               game.staged_version = version;
                               game.notice = staged_notice_text(version);
                             });
    return JobOutcome{};
  }
  if (!applied) return fail(std::move(applied).error());
  JobOutcome outcome;
  outcome.applied = std::move(target).value();
  return outcome;
}

// A state folder with neither install.json nor an uninstall's mark is no game's: an uninstall of
// an earlier launcher, killed at its end, left manifest.json and a lock there (so may a player's
// hand). Its manifest.json, and an apply record beside it, tell of a build whose folder is long
// gone: an install that started from them found the game's folder "isn't there" for good, with no
// Uninstall to offer. They go before the install's claim, under the game lock, so never while
// another job or an uninstall is at the game.
void forget_leftover_build(const client::GameDirs& dirs) {
  const std::filesystem::path manifest = dirs.state_dir / "manifest.json";
  struct stat st {};
  if (::lstat(manifest.c_str(), &st) != 0 && !apply_recorded(dirs)) return;
  auto lock = client::lock_game(dirs.state_dir);
  if (!lock) return;
  auto record = client::read_install_state(dirs.state_dir);
  if (!record || record->has_value() || uninstall_marked(dirs)) return;
  (void)::unlink(apply_record_path(dirs).c_str());
  (void)::unlink(manifest.c_str());
}

}  // namespace

Result<JobOutcome, client::ClientError> run_game_job(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                                     JobKind kind, const client::CancelFlag& cancel) {
  // A game shown from memory is on a drive that has not answered yet: the job waits for it, and
  // the player's Cancel ends the wait.
  if (!wait_until_read_in(*engine, slug, std::string(job_kind_text(kind)), cancel)) {
    return fail(client::ClientError::cancelled());
  }
  auto start = start_job(*engine, slug, kind);
  if (!start) return fail(std::move(start).error());
  engine->hold_at(EngineOptions::HoldPoint::JobStart, slug);

  if (kind == JobKind::Install) {
    // A job let go of while its drive gave no answer claims nothing there once it answers.
    if (cancel.is_cancelled()) return fail(client::ClientError::cancelled());
    forget_leftover_build(start->dirs);
    if (auto claimed = client::write_install_state(start->dirs.state_dir, slug, start->channel, start->name);
        !claimed) {
      return fail(std::move(claimed).error());
    }
    mark_installed(*engine, slug, start->library, &cancel);
    rescan_libraries(engine);
  }
  if (kind == JobKind::Repair) return run_repair_job(engine, slug, *start, cancel);
  return run_install_or_update(engine, slug, *start, cancel);
}

}  // namespace playvane::engine
