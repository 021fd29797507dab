// Game jobs: the one piece of installer work (install, update, repair) a game may run at a time,
// and the application of staged updates.
//
// begin_job records the Job and starts run_job_task on the engine's runtime; the task runs
// run_game_job (install_job.cc, repair_job.cc) and records its outcome in the game's `error`.
// The installer reports through the job's ProgressFn into on_job_progress, which keeps the
// Job's phase, counters and smoothed rate for the snapshot.
//
// Threading: begin_job may be called from any thread and returns at once. Job bodies run on the
// runtime; their file steps on its blocking pool. Every change of the table takes the state lock
// for a few fields, releases it, then notifies `changed`; no lock is held across network or disk
// work. The game's folders are guarded by its GameLock (a file lock) while a job or an apply
// changes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/progress.h"
#include "playvane/core/manifest.h"
#include "playvane/core/result.h"
#include "playvane/engine/engine_state.h"

namespace playvane::engine {

class Engine;

// ---- the job frame -------------------------------------------------------------------------

// What the player chose beyond the job's kind.
struct JobOptions {
  // A repair of a game whose folder isn't there (client::check_game_folder_there) refuses, so that
  // a drive that is away is never taken for a deleted folder; with this it rebuilds the folder in
  // the game's library instead ("Download again into <library>"), replacing a link to nothing
  // there (only the link) with a folder of its own.
  bool download_again = false;
};

// Refuses with "Unknown game", "Already working on this game." (also while an uninstall deletes
// the game or an apply after exit writes it) or, for an update or repair of a game with no installed library, "Not installed";
// else stores a new Job (phase
// "preparing", its own CancelFlag, the options), clears the game's `error`, `folder_missing` and
// `notice`, notifies `changed` and starts run_job_task.
Status<std::string> begin_job(const std::shared_ptr<Engine>& engine, std::string_view slug, JobKind kind,
                              JobOptions options = {});

// Runs run_game_job and records the outcome in one state update: the Job is removed, with it the
// JobOutcome is written, or a failure other than Cancelled becomes the game's `error`
// (job_error_text), and `folder_missing` when it is NotThere. A cancelled first install also gives its claim up (drop_install_claim), and the
// game is no longer installed.
void run_job_task(const std::shared_ptr<Engine>& engine, const std::string& slug, JobKind kind,
                  const client::CancelFlag& cancel);

// One progress report: phase, counters, and the rate smoothed over samples of at least 0.5 s
// (0.4 new, 0.6 old; the first sample of a phase unsmoothed). With `job`, only into the job of that
// cancel flag: one ended by letting go of its game reports into no later job.
void on_job_progress(const std::string& slug, Engine& engine, const client::Progress& progress,
                     const client::CancelFlag* job = nullptr);

// The job's ProgressFn: holds the slug, the engine and the job's cancel flag.
client::ProgressFn job_progress_fn(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                   const client::CancelFlag& job);

// Whether the game's job is still the one of this cancel flag: letting go of the game or its
// library ends a job in the table at once, and what it does after changes nothing there.
bool job_still_ours(const Engine& engine, std::string_view slug, const client::CancelFlag& job);

// What a job body leaves for the table. run_job_task writes it in the same state update that
// removes the Job, so the page never sees a finished job without its result.
struct JobOutcome {
  // The build the job made the installed one: installed_version, installed_size and launch come
  // from it, staged_version and plan are cleared.
  std::optional<core::Manifest> applied;
  std::optional<std::string> notice;
};

// The body of every job (install and update: install_job.cc; repair: repair_job.cc). Right before
// the first change to the game's files, running.json is judged as Play judges it: a game another
// launcher (another user's, or one in a container) started since this one last read the file keeps
// its files and is taken into the table as running elsewhere. An update then waits staged, with its
// notice, for that game's end; a repair fails with "The game is running. Verify its files once it
// has closed.".
Result<JobOutcome, client::ClientError> run_game_job(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                                     JobKind kind, const client::CancelFlag& cancel);

// Gives up the claim of a first install that the user cancelled: under the game lock, when the
// state folder holds no manifest.json, install.json goes (the chunks already stored stay for the
// next install). False when the claim stays (a build is installed, or another launcher holds the
// game). A claim left by a crash or a kill keeps its install.json and is resumed by a refresh.
bool drop_install_claim(const client::GameDirs& dirs);

// ---- shared table operations ---------------------------------------------------------------

// Sets the game's `installed` to `library` and clears `install_target`; notifies `changed`.
// With `job`, only while the game's job is that one.
void mark_installed(Engine& engine, std::string_view slug, const LibraryRef& library,
                    const client::CancelFlag* job = nullptr);

// The version and download size (sum of the zsize of every chunk to fetch) of going from
// `installed` to `target`. Chunks already in the download folder are not subtracted.
DownloadPlan download_size(const std::optional<core::Manifest>& installed, const core::Manifest& target);

// installed_version, installed_size and launch from the manifest (none: cleared, size 0). The
// caller holds the state lock.
void set_installed_manifest(GameEntry& game, const std::optional<core::Manifest>& manifest);

// The text of a job's failure: for a mount in the way, "{mount point} is a mount (another drive or
// folder); unmount it to {install|update|repair} this game"; for a link on the way, "{link} is a
// link to another folder; put the folder back in its place to {install|update|repair} this game";
// else user_message.
std::string job_error_text(const client::ClientError& error, JobKind kind);

// "Version {} is ready. It installs when you close the game."
std::string staged_notice_text(std::string_view version);

// The repair's notice for `repaired` rebuilt files and the sorted extra files it left alone.
std::string repair_notice_text(std::size_t repaired, const std::vector<std::string>& extra);

// ---- staged updates ------------------------------------------------------------------------

// A last check of an apply, run on the blocking pool under the game lock once the apply's own
// checks passed and just before its first change: its failure stops the apply with nothing changed.
using BeforeApplyChanges = std::function<Status<client::ClientError>()>;

// Applies the staged update under the game lock on the blocking pool (phase "applying" when the
// game has a job), then takes the installed manifest (`manifest`, else manifest.json) into the
// table and clears `staged_version` and `plan`.
Status<client::ClientError> apply_staged_job(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                             const client::GameDirs& dirs,
                                             const std::optional<core::Manifest>& manifest,
                                             const BeforeApplyChanges& ready = {});

// The blocking step: lock_game, then apply (recorded, see finish_interrupted_apply). The applied
// version, or none when nothing was staged.
Result<std::optional<std::string>, client::ClientError> apply_staged_task(const client::GameDirs& dirs,
                                                                          const BeforeApplyChanges& ready = {});

// Started by a game's watcher when its group is gone with an update staged, the game claimed for
// it (GameClaim::Apply) in the same change that cleared `running`: applies it and gives the claim
// back; a failure becomes the game's `error`. Another launcher (another user's, or one in a
// container) may have judged the game ended before this one's watcher did, and played it: right
// before the apply's first change, running.json is judged again under its lock, as Play judges it,
// and a game it shows running keeps its files. That game is then taken into the table and watched,
// and the update waits (with its notice) until it ends, as an update staged while a game runs
// elsewhere does.
void apply_staged_after_exit(const std::shared_ptr<Engine>& engine, const std::string& slug);

}  // namespace playvane::engine
