// The repair body: check every installed file against the reference manifest, rebuild the bad
// ones, and tell the user what was found (files that are not part of the game are only reported).
#include <set>

#include "playvane/client/apply_staged.h"
#include "playvane/client/atomic_write.h"
#include "playvane/client/download_stage.h"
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
    if (!staged) return fail(std::move(staged).error());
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
    if (!applied) return fail(std::move(applied).error());
  } else if (rewrite) {
    auto written = client::write_atomic(dirs.state_dir / "manifest.json", core::manifest_to_json(reference));
    if (!written) return fail(std::move(written).error());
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
