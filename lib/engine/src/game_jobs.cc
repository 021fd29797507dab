/*
 * Runs install, update and repair jobs on a game and keeps the engine's table in step with them.
 * begin_job checks the game and stores a Job under one state update, then spawns run_job_task.
 * run_job_task runs run_game_job and writes the outcome back. Progress reaches on_job_progress
 * through job_progress_fn. The job's cancel flag is also its identity: each later step acts only
 * while the game's job still holds that same flag, so a newer job on the game is left untouched.
 */
#include "playvane/engine/game_jobs.h"

#include <chrono>
#include <variant>

#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/core/plan.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/user_message.h"

namespace playvane::engine {

namespace {

// A rate sample is at least this long, so one report right after another does not swing it.
constexpr double kMinSampleSeconds = 0.5;
// Weight of the newest sample in the moving average: an old rate of 100 and a new sample of 200
// give 0.4*200 + 0.6*100 = 140.
constexpr double kNewRateWeight = 0.4;

// The phase name and byte counts that every kind of progress has in common.
struct Report {
  const char* phase;
  std::uint64_t done;
  std::uint64_t total;
};

// Any alternative other than Downloading or Building is reported as verifying.
Report report_of(const client::Progress& progress) {
  return std::visit(
      [](const auto& p) -> Report {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, client::Downloading>) return {"downloading", p.done_bytes, p.total_bytes};
        else if constexpr (std::is_same_v<P, client::Building>) return {"building", p.done_bytes, p.total_bytes};
        else return {"verifying", p.done_bytes, p.total_bytes};
      },
      progress);
}

}  // namespace

Status<std::string> begin_job(const std::shared_ptr<Engine>& engine, std::string_view slug, JobKind kind,
                              JobOptions options) {
  // Copied into both the Job and the task, so that later steps can tell this job apart from any
  // later one.
  client::CancelFlag cancel;
  std::optional<std::string> refusal;
  // The checks and the storing happen in one update, so two calls for the same game cannot both
  // pass the checks.
  engine->update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    if (!game) {
      refusal = "Unknown game";
      return;
    }
    if (game->job || folders_claimed(*game)) {
      refusal = "Already working on this game.";
      return;
    }
    // Only an install claims a library: an update or repair of a game that has none would write
    // a build nothing owns.
    if (kind != JobKind::Install && !game->installed) {
      refusal = not_installed_text();
      return;
    }
    // The previous error, missing-folder flag and notice are cleared so that they are not shown
    // beside this job's outcome.
    Job job;
    job.kind = kind;
    job.phase = "preparing";
    job.cancel = cancel;
    job.sample_time = std::chrono::steady_clock::now();
    job.download_again = options.download_again;
    game->job = std::move(job);
    game->error.reset();
    game->folder_missing = false;
    game->notice.reset();
  });
  if (refusal) return fail(std::move(*refusal));
  // The task starts only after the state update has returned. The slug is copied into a
  // std::string because the string_view does not own its text.
  engine->runtime.spawn([engine, slug = std::string(slug), kind, cancel] {
    run_job_task(engine, slug, kind, cancel);
  });
  return {};
}

namespace {

// The library of a first install that was cancelled, when its claim was given up.
std::optional<client::GameDirs> dropped_claim(Engine& engine, const std::string& slug) {
  // Only a game with a library but no installed version, that is a first install, qualifies. The
  // dirs are returned only if install.json was actually removed.
  auto dirs = engine.read_state([&](const EngineState& s) -> std::optional<client::GameDirs> {
    const GameEntry* game = find_game(s, slug);
    if (!game || !game->installed || game->installed_version) return std::nullopt;
    auto made = client::game_dirs(game->installed->path, slug);
    if (!made) return std::nullopt;
    return std::move(made).value();
  });
  if (!dirs || !drop_install_claim(*dirs)) return std::nullopt;
  return dirs;
}

}  // namespace

void run_job_task(const std::shared_ptr<Engine>& engine, const std::string& slug, JobKind kind,
                  const client::CancelFlag& cancel) {
  // The destructor tells on_job_end on every return path, including the early one.
  struct TellEnd {
    const Engine& engine;
    const std::string& slug;
    JobKind kind;
    ~TellEnd() {
      if (engine.options.on_job_end) engine.options.on_job_end(slug, kind);
    }
  } tell_end{*engine, slug, kind};
  auto outcome = run_game_job(engine, slug, kind, cancel);
  // Letting go of the game or its library ended the job in the table already; its drive, given up
  // on, is not asked again, and the game may have a job of its own by now.
  if (!job_still_ours(*engine, slug, cancel)) return;
  // A run counts as cancelled only when it failed with Kind Cancelled.
  const bool cancelled = !outcome && outcome.error().kind == client::ClientError::Kind::Cancelled;
  // A cancel stays a cancel: a first install the user stopped must not look like one cut short by
  // a crash, which the refresh resumes.
  const bool unclaimed = cancelled && kind == JobKind::Install && dropped_claim(*engine, slug);
  engine->update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    // The flag is checked again, since the table may have changed after job_still_ours.
    if (!game || !game->job || !(game->job->cancel == cancel)) return;
    game->job.reset();
    if (!outcome) {
      if (!cancelled) game->error = job_error_text(outcome.error(), kind);
      // This is set from the error kind, for cancels and failures alike.
      game->folder_missing = outcome.error().kind == client::ClientError::Kind::NotThere;
      // The game forgets its library, target, manifest and staged build, so it shows as not
      // installed.
      if (unclaimed) {
        game->installed.reset();
        game->install_target.reset();
        set_installed_manifest(*game, std::nullopt);
        game->staged_version.reset();
      }
      return;
    }
    JobOutcome& done = *outcome;
    // An applied build replaces the installed manifest and makes the staged build and the plan
    // stale.
    if (done.applied) {
      set_installed_manifest(*game, done.applied);
      game->staged_version.reset();
      game->plan.reset();
    }
    if (done.notice) game->notice = std::move(done.notice);
  });
}

void on_job_progress(const std::string& slug, Engine& engine, const client::Progress& progress,
                     const client::CancelFlag* job_flag) {
  const Report r = report_of(progress);
  const auto now = std::chrono::steady_clock::now();
  std::optional<Job> reported;
  engine.update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    // A null job_flag lets the report reach whatever job the game has.
    if (!game || !game->job || (job_flag && !(game->job->cancel == *job_flag))) return;
    Job& job = *game->job;
    // The installer's threads report as they go, and a report made a moment earlier can reach the
    // table after a later one: within a phase the counter only moves forward.
    if (job.phase == r.phase && job.total_bytes == r.total && r.done < job.done_bytes) return;
    // A new phase restarts the sample and the rate, so speeds never mix across phases.
    if (job.phase != r.phase) {
      job.sample_time = now;
      job.sample_bytes = r.done;
      job.rate = 0.0;
    }
    job.phase = r.phase;
    job.done_bytes = r.done;
    job.total_bytes = r.total;
    const double elapsed = now > job.sample_time ? std::chrono::duration<double>(now - job.sample_time).count() : 0.0;
    // Reports closer together than this only update the counts. Example: a sample of 1000 bytes at
    // 0 s and a report of 3000 bytes at 0.5 s give 4000 B/s. That becomes the rate if the rate was
    // 0; otherwise it is blended with the old rate.
    if (elapsed >= kMinSampleSeconds) {
      const double moved = r.done > job.sample_bytes ? static_cast<double>(r.done - job.sample_bytes) : 0.0;
      const double instant = moved / elapsed;
      job.rate = job.rate == 0.0 ? instant : kNewRateWeight * instant + (1.0 - kNewRateWeight) * job.rate;
      job.sample_time = now;
      job.sample_bytes = r.done;
    }
    // A copy is taken under the lock, and the callback runs after the lock is released.
    if (engine.options.on_job_report) reported = job;
  });
  if (reported) engine.options.on_job_report(slug, *reported);
}

client::ProgressFn job_progress_fn(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                   const client::CancelFlag& job) {
  // The lambda holds the engine alive and keeps its own copies of the slug and the flag.
  return [engine, slug, job](const client::Progress& p) { on_job_progress(slug, *engine, p, &job); };
}

bool job_still_ours(const Engine& engine, std::string_view slug, const client::CancelFlag& job) {
  return engine.read_state([&](const EngineState& s) {
    const GameEntry* game = find_game(s, slug);
    return game && game->job && game->job->cancel == job;
  });
}

void mark_installed(Engine& engine, std::string_view slug, const LibraryRef& library, const client::CancelFlag* job) {
  engine.update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    // With a job given, only that job may mark the game; with a null job, any existing game is
    // marked.
    if (job && !(game && game->job && game->job->cancel == *job)) return;
    if (game) {
      game->installed = library;
      game->install_target.reset();
    }
  });
}

// Runs under the game's lock. It is false when the lock or the read fails, or when a manifest
// records an installed build.
bool drop_install_claim(const client::GameDirs& dirs) {
  auto lock = client::lock_game(dirs.state_dir);
  if (!lock) return false;
  auto installed = client::read_installed_manifest(dirs.state_dir);
  if (!installed || installed->has_value()) return false;
  return client::remove_path(dirs.state_dir / "install.json").ok();
}

DownloadPlan download_size(const std::optional<core::Manifest>& installed, const core::Manifest& target) {
  const core::UpdatePlan plan = core::plan_update(installed, target.files);
  DownloadPlan out{target.version, 0};
  // The download size is the sum of zsize over the files the plan says to download.
  for (const auto& d : plan.download) out.download_bytes += d.zsize;
  return out;
}

void set_installed_manifest(GameEntry& game, const std::optional<core::Manifest>& manifest) {
  if (!manifest) {
    game.installed_version.reset();
    game.launch.reset();
    game.installed_size = 0;
    return;
  }
  game.installed_version = manifest->version;
  game.launch = manifest->launch;
  std::uint64_t size = 0;
  // The installed size is the sum of the manifest's file sizes.
  for (const auto& f : manifest->files) size += f.size;
  game.installed_size = size;
}

std::string job_error_text(const client::ClientError& error, JobKind kind) {
  const std::string to_do = " to " + std::string(job_kind_text(kind)) + " this game";
  switch (error.kind) {
    // For Mounted and Linked errors, the message is the subject of the sentence, followed by what
    // to do and to_do.
    case client::ClientError::Kind::Mounted:
      return error.message + " is a mount (another drive or folder); unmount it" + to_do;
    case client::ClientError::Kind::Linked:
      return error.message + " is a link to another folder; put the folder back in its place" + to_do;
    default: return user_message(error);
  }
}

std::string staged_notice_text(std::string_view version) {
  return "Version " + std::string(version) + " is ready. It installs when you close the game.";
}

std::string repair_notice_text(std::size_t repaired, const std::vector<std::string>& extra) {
  std::string text = repaired == 0   ? std::string("Every file checked out.")
                     : repaired == 1 ? std::string("Repaired 1 file.")
                                     : "Repaired " + std::to_string(repaired) + " files.";
  if (extra.empty()) return text;
  std::string list;
  for (std::size_t i = 0; i < extra.size() && i < 3; ++i) {
    if (i > 0) list += ", ";
    list += extra[i];
  }
  // Example: 2 repaired and extras a, b, c, d, e give "Repaired 2 files. 5 other files in the
  // folder aren't part of the game (a, b, c and 2 more). They were left alone."
  if (extra.size() >= 4) list += " and " + std::to_string(extra.size() - 3) + " more";
  if (extra.size() == 1) {
    text += " 1 other file in the folder isn't part of the game (" + list + "). It was left alone.";
  } else {
    text += " " + std::to_string(extra.size()) + " other files in the folder aren't part of the game (" + list +
            "). They were left alone.";
  }
  return text;
}

}  // namespace playvane::engine
