// The repair body: check every installed file against the reference manifest, rebuild the bad
// ones, and tell the user what was found (files that are not part of the game are only reported).
//
// A repair fetches and builds in a folder of its own (repair_download_dirs, inside the game's
// download folder), and deletes only that: once it stops (cancelled, failed, its apply refused)
// and once its apply is done. The chunks of an install or update that stopped, and a build staged
// for later, are another job's, and stay for the next install or update to take up (an update
// whose build is no longer wanted frees them: its apply deletes the download folder whole, and so
// does an update that finds the wanted build installed; the uninstall deletes it too).
//
// Download again over a link to a folder that is gone (a drive unplugged) leaves the link as it
// is until the new copy is whole, then puts that copy in the link's place in one rename: a Download
// again that stops before leaves things as they were. The link's old target is never touched, and
// the notice names it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::optional<std::filesystem::path> old_copy;  // where a link it replaced pointed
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

client::ClientError io_error_at(int err, const std::filesystem::path& path) {
  client::ClientError error = client::ClientError::from_errno(err);
  error.message = core::lossy_utf8(path.native());
  return error;
}

// Where a link at the game's folder points, as the player would find it, when it reaches nothing:
// a folder that is gone, or one on a drive that is gone (unplugged, or its FUSE daemon dead). None
// when the folder is no link, or one that reaches a folder (a drive plugged in again): such a
// folder is rebuilt where it is, through the link.
std::optional<std::filesystem::path> link_to_nothing(const client::GameDirs& dirs) {
  struct stat st {};
  if (::lstat(dirs.install_dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  if (::stat(dirs.install_dir.c_str(), &st) == 0) return std::nullopt;
  if (errno != ENOENT && errno != ENOTDIR && !client::drive_gone_error(errno)) return std::nullopt;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(dirs.install_dir, ec);
  if (ec) return std::nullopt;
  if (target.is_relative()) target = dirs.install_dir.parent_path() / target;
  return target.lexically_normal();
}

// The whole new copy, built in `own`'s staging folder, takes the place of the link at the game's
// folder in one exchange of the two names: there is never a moment without the one or the other,
// so a launcher killed here leaves the link or a whole game. The link, now in the staging
// folder's place, is deleted (a link, never what it names), and an empty staging folder left for
// the apply, whose moves then find every file in place already.
// A file system that cannot exchange two names (NFS, some FUSE drives), or a games folder on
// another drive than the download folder, has the link deleted instead, for the apply to move (or
// copy) the copy into its place; the link's text is given back then, so that an apply refused
// before its first change can put the link back. A launcher killed in between has the link's text
// kept beside the copy (kept_link_path), and the start or the game's next job puts it back.
Result<std::optional<std::string>, client::ClientError> put_the_copy_in_the_links_place(
    const client::GameDirs& own, const client::GameDirs& dirs) {
  const std::filesystem::path staging = own.download_dir / "staging";
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dirs.install_dir.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlink(staging.c_str()) != 0) return fail(io_error_at(errno, staging));
    if (::mkdir(staging.c_str(), 0755) != 0) return fail(io_error_at(errno, staging));
    return std::optional<std::string>();
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EXDEV) {
    return fail(io_error_at(errno, dirs.install_dir));
  }
  std::error_code ec;
  std::string text = std::filesystem::read_symlink(dirs.install_dir, ec).native();
  if (ec) return fail(client::ClientError::from_io(ec));
  // Kept beside the copy first, as a link of its own, flushed: a launcher killed before the apply's
  // record has the start or the game's next job put it back (put_back_kept_link).
  const auto kept = kept_link_path(dirs);
  (void)::unlink(kept.c_str());
  if (::symlink(text.c_str(), kept.c_str()) != 0) return fail(io_error_at(errno, kept));
  if (const int folder = ::open(kept.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    const bool flushed = ::fsync(folder) == 0;
    const int err = errno;
    ::close(folder);
    if (!flushed) return fail(io_error_at(err, kept.parent_path()));
  }
  if (::unlink(dirs.install_dir.c_str()) != 0) return fail(io_error_at(errno, dirs.install_dir));
  return std::optional<std::string>(std::move(text));
}

// After a refused apply: the link deleted for it goes back, unless something took its place.
void put_the_link_back(const client::GameDirs& dirs, const std::string& text) {
  struct stat st {};
  if (::lstat(dirs.install_dir.c_str(), &st) != 0 && errno == ENOENT) {
    (void)::symlink(text.c_str(), dirs.install_dir.c_str());
  }
}

std::string old_copy_notice_text(const client::GameDirs& dirs, const std::filesystem::path& old_copy) {
  return "Downloaded again into " + core::lossy_utf8(dirs.install_dir.native()) + ". The old copy stays at " +
         core::lossy_utf8(old_copy.native()) + ", untouched: delete it yourself once you no longer need it.";
}

// A folder on a drive that is gone while mounted (its FUSE daemon dead) takes no rebuild either:
// every step there stops at the drive's raw error, which would take the player's message and the
// offer to download again away. The player unmounts it or mounts it anew first.
Status<client::ClientError> check_not_on_a_gone_drive(const client::GameDirs& dirs) {
  struct stat st {};
  if (::stat(dirs.install_dir.c_str(), &st) == 0 || !client::drive_gone_error(errno)) return {};
  return fail(client::ClientError::not_there(core::lossy_utf8(dirs.install_dir.native())));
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
  // Download again through a link to nothing builds the whole game beside the link (a drive
  // that is gone behind it is the player's to leave so).
  const bool through_link_to_nothing = start.download_again && link_to_nothing(dirs);
  if (local && !local->files.empty()) {
    if (start.download_again) {
      if (!through_link_to_nothing) {
        if (auto gone = check_not_on_a_gone_drive(dirs); !gone) return fail(std::move(gone).error());
      }
    } else if (auto there = client::check_game_folder_there(dirs); !there) {
      return fail(std::move(there).error());
    }
  }

  const client::ProgressFn progress = job_progress_fn(engine, slug, cancel);
  // Through a link to nothing every file is missing, and where the link names a drive that is
  // gone while mounted the look at the files would stop at the drive's raw error: none is looked at.
  using Checked = Result<client::VerifyResult, client::ClientError>;
  auto checked = on_blocking_pool<client::VerifyResult>(*engine, [&]() -> Checked {
    if (through_link_to_nothing) {
      client::VerifyResult missing;
      for (const auto& f : reference.files) missing.bad.push_back(f.path);
      return missing;
    }
    return client::verify_files(dirs.install_dir, reference.files, progress, cancel);
  });
  if (!checked) return fail(std::move(checked).error());

  RepairOutcome outcome{checked->bad.size(), std::move(checked->extra), std::nullopt};
  if (!checked->bad.empty()) {
    const client::GameDirs own = repair_download_dirs(dirs);
    // Whatever way the repair stops, before its apply began or with the apply refused before its
    // first change: what it fetched goes, and only that.
    const auto discard_own = [&] {
      if (!apply_recorded(dirs)) discard_repair_leftovers(dirs);
    };
    const std::set<std::string> bad(checked->bad.begin(), checked->bad.end());
    // Nothing behind a link to nothing is read: every chunk is fetched.
    core::UpdatePlan plan = through_link_to_nothing ? core::plan_update(std::nullopt, reference.files)
                                                    : core::plan_repair(reference.files, bad);
    auto staged = on_blocking_pool<void>(*engine, [&] {
      return client::download_and_stage(*start.client, own, reference, std::move(plan), scope, progress, cancel);
    });
    if (!staged) {
      discard_own();
      return fail(std::move(staged).error());
    }
    // The whole copy takes the link's place, unless the link reaches a folder again by now (its
    // drive plugged back in): that folder takes the files, through the link.
    std::optional<std::filesystem::path> old_copy;
    if (through_link_to_nothing) old_copy = link_to_nothing(dirs);
    // The table has the game idle, but another user's launcher may have played it since this one
    // last read running.json: that game keeps its files.
    std::shared_ptr<RunningGame> started_since;
    using Applied = Result<std::optional<std::string>, client::ClientError>;
    auto applied = on_blocking_pool<std::optional<std::string>>(*engine, [&]() -> Applied {
      // The last moment a cancel leaves the player's folder as it was.
      if (cancel.is_cancelled()) return fail(client::ClientError::cancelled());
      std::optional<std::string> link_deleted;
      if (old_copy) {
        auto replaced = put_the_copy_in_the_links_place(own, dirs);
        if (!replaced) return fail(std::move(replaced).error());
        link_deleted = std::move(replaced).value();
      }
      auto done = apply_staged_recorded(
          dirs,
          [&]() -> Status<client::ClientError> {
            started_since = game_started_since(dirs.state_dir);
            if (started_since) return fail(client::ClientError::user_message(std::string(kRepairWhileRunningText)));
            return {};
          },
          StagedIn::RepairFolder);
      if (!done && link_deleted && !apply_recorded(dirs)) put_the_link_back(dirs, *link_deleted);
      return done;
    });
    if (started_since) watch_game_started_since(engine, slug, std::move(started_since));
    if (!applied) {
      // An apply whose changes began is finished from the repair's build by the game's next job.
      discard_own();
      return fail(std::move(applied).error());
    }
    outcome.old_copy = std::move(old_copy);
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
  outcome.notice = checked->old_copy ? old_copy_notice_text(start.dirs, *checked->old_copy)
                                     : repair_notice_text(checked->repaired, checked->extra);
  return outcome;
}

}  // namespace playvane::engine
