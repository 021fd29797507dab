// The repair body: check every installed file against the reference manifest, rebuild the bad
// ones, and tell the user what was found (files that are not part of the game are only reported).
//
// What it fetches is its own: a repair that stops (cancelled, failed, its apply refused) deletes
// it, as nothing shows it or takes it up later, and a repair that finds every file whole deletes
// what earlier jobs left in the game's download folder, but for an update staged there.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "playvane/client/apply_staged.h"
#include "playvane/client/atomic_write.h"
#include "playvane/client/download_stage.h"
#include "playvane/client/folder_there.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/client/verify.h"
#include "playvane/core/plan.h"
#include "playvane/core/text.h"
#include "playvane/engine/game_jobs.h"
#include "apply_record.h"
#include "game_started_since.h"
#include "job_start.h"

namespace playvane::engine {

namespace {

constexpr std::string_view kRepairWhileRunningText =
    "The game is running. Verify its files once it has closed.";

struct RepairOutcome {
  std::size_t repaired = 0;
  std::vector<std::string> extra;
};

// manifest.json is read without validation; a path that could leave the install folder is refused
// before any file is opened for it.
Status<client::ClientError> check_local_paths(const core::Manifest& manifest) {
  for (const auto& f : manifest.files) {
    if (!core::is_safe_path(f.path)) {
      return fail(client::ClientError::integrity("unsafe path " + core::quoted(f.path) + " in manifest.json"));
    }
  }
  return {};
}

// The player chose to download the game again into its library: a link where its folder was, to
// a folder that is gone or on a drive that is gone, gives way to a folder of the library's own.
// Only the link goes; whatever it named stays where it is.
Status<client::ClientError> remove_link_to_nothing(const client::GameDirs& dirs) {
  struct stat st {};
  if (::lstat(dirs.install_dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  if (::stat(dirs.install_dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT && errno != ENOTDIR && !client::drive_gone_error(errno)) return {};
  if (::unlink(dirs.install_dir.c_str()) != 0 && errno != ENOENT) {
    client::ClientError error = client::ClientError::from_errno(errno);
    error.message = core::lossy_utf8(dirs.install_dir.native());
    return fail(std::move(error));
  }
  return {};
}

// A folder on a drive that is gone while mounted (its FUSE daemon dead) takes no rebuild either:
// every step there stops at the drive's raw error, which would take the player's message and the
// offer to download again away. The player unmounts it or mounts it anew first.
Status<client::ClientError> check_not_on_a_gone_drive(const client::GameDirs& dirs) {
  struct stat st {};
  if (::stat(dirs.install_dir.c_str(), &st) == 0 || !client::drive_gone_error(errno)) return {};
  return fail(client::ClientError::not_there(core::lossy_utf8(dirs.install_dir.native())));
}

// Once every file checked out, the download folder holds nothing the game needs but an update
// staged for later (another build than the one checked), which the game shows and its next job
// applies: chunks of a job that stopped, or a repair's build whose apply was refused, go.
Status<client::ClientError> clear_download_dir(const client::GameDirs& dirs, const core::Manifest& checked) {
  auto staged = client::read_staged(dirs.download_dir);
  if (staged && staged->has_value() && !core::manifest_equals((*staged)->manifest, checked)) return {};
  if (auto removed = client::remove_path(client::discarded_download_dir(dirs)); !removed) return removed;
  return client::remove_path(dirs.download_dir);
}

// Steps under the game lock: verify against the reference, rebuild and apply the bad files, or
// rewrite manifest.json when only it differs.
Result<RepairOutcome, client::ClientError> repair_locked(const std::shared_ptr<Engine>& engine,
                                                         const std::string& slug, const JobStart& start,
                                                         std::optional<core::Manifest> remote,
                                                         const std::optional<client::ChunkScope>& scope,
                                                         const client::CancelFlag& cancel) {
  const client::GameDirs& dirs = start.dirs;
  auto lock = lock_for_job(*engine, dirs);
  if (!lock) return fail(std::move(lock).error());

  std::optional<core::Manifest> local;
  if (auto read = client::read_installed_manifest(dirs.state_dir); read) local = std::move(read).value();

  core::Manifest reference;
  if (remote) {
    reference = std::move(*remote);
  } else if (local) {
    if (auto safe = check_local_paths(*local); !safe) return fail(std::move(safe).error());
    reference = core::clone_manifest(*local);
  } else {
    return fail(client::ClientError::not_an_install(dirs.install_dir.string()));
  }
  const bool rewrite = !local || !core::manifest_equals(*local, reference);

  // An installed game whose folder isn't there is most likely on a drive that is away: every file
  // would count as missing, and the whole game be fetched onto the library's drive, to stay there
  // (refused by the apply) or to be hidden under the drive once it is back. Only the player's
  // choice rebuilds it. Asked on the job's own thread, as the update asks it (stage_new_build).
  if (local && !local->files.empty()) {
    if (start.download_again) {
      if (auto removed = remove_link_to_nothing(dirs); !removed) return fail(std::move(removed).error());
      if (auto gone = check_not_on_a_gone_drive(dirs); !gone) return fail(std::move(gone).error());
    } else if (auto there = client::check_game_folder_there(dirs); !there) {
      return fail(std::move(there).error());
    }
  }

  const client::ProgressFn progress = job_progress_fn(engine, slug);
  auto checked = on_blocking_pool<client::VerifyResult>(
      *engine, [&] { return client::verify_files(dirs.install_dir, reference.files, progress, cancel); });
  if (!checked) return fail(std::move(checked).error());

  RepairOutcome outcome{checked->bad.size(), std::move(checked->extra)};
  if (!checked->bad.empty()) {
    if (auto removed = client::remove_path(dirs.download_dir); !removed) return fail(std::move(removed).error());
    const std::set<std::string> bad(checked->bad.begin(), checked->bad.end());
    core::UpdatePlan plan = core::plan_repair(reference.files, bad);
    auto staged = on_blocking_pool<void>(*engine, [&] {
      return client::download_and_stage(*start.client, dirs, reference, std::move(plan), scope, progress, cancel);
    });
    if (!staged) {
      (void)client::remove_path(dirs.download_dir);
      return fail(std::move(staged).error());
    }
    // The table has the game idle, but another user's launcher may have played it since this one
    // last read running.json: that game keeps its files.
    std::shared_ptr<RunningGame> started_since;
    auto applied = on_blocking_pool<std::optional<std::string>>(*engine, [&] {
      return apply_staged_recorded(dirs, [&]() -> Status<client::ClientError> {
        started_since = game_started_since(dirs.state_dir);
        if (started_since) return fail(client::ClientError::user_message(std::string(kRepairWhileRunningText)));
        return {};
      });
    });
    if (started_since) watch_game_started_since(engine, slug, std::move(started_since));
    if (!applied) {
      // An apply whose changes began is finished from its staged build by the game's next job.
      if (!apply_recorded(dirs)) (void)client::remove_path(dirs.download_dir);
      return fail(std::move(applied).error());
    }
  } else {
    if (auto cleared = clear_download_dir(dirs, reference); !cleared) return fail(std::move(cleared).error());
    if (rewrite) {
      auto written = client::write_atomic(dirs.state_dir / "manifest.json", core::manifest_to_json(reference));
      if (!written) return fail(std::move(written).error());
    }
  }
  return outcome;
}

}  // namespace

Result<JobOutcome, client::ClientError> run_repair_job(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                                       const JobStart& start, const client::CancelFlag& cancel) {
  auto pointer = client::fetch_pointer_fresh(*start.client, slug, start.channel);
  if (!pointer) return fail(std::move(pointer).error());

  std::optional<core::Manifest> remote;
  auto installed = client::read_installed_manifest(start.dirs.state_dir);
  if (!installed || !installed->has_value() || (*installed)->version == pointer->version) {
    auto fetched = client::fetch_manifest(*start.client, *pointer);
    if (!fetched) return fail(std::move(fetched).error());
    remote = std::move(fetched).value();
  }
  const auto scope = client::private_chunk_scope(*pointer);

  auto checked = repair_locked(engine, slug, start, std::move(remote), scope, cancel);
  if (!checked) return fail(std::move(checked).error());

  JobOutcome outcome;
  outcome.notice = repair_notice_text(checked->repaired, checked->extra);
  return outcome;
}

}  // namespace playvane::engine
