#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "playvane/client/atomic_write.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/core/text.h"
#include "playvane/engine/drive_wait_shown.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/launcher_update.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/user_message.h"
#include "apply_record.h"
#include "file_text.h"
#include "game_claim.h"
#include "game_started_since.h"

namespace playvane::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCloseFirstText = "Close the game and wait for downloads to finish first.";
// The answer of an uninstall cancelled once its deletion had begun, which cannot stop half-way.
constexpr std::string_view kGoesOnText =
    "Cancelled. The game's files were already being deleted, so the uninstall ends once its drive answers.";
// The same where only the mark was written, and the first deletion has not come back from the drive.
constexpr std::string_view kMarkedOnlyText =
    "Cancelled. Nothing was deleted yet, but the uninstall had begun, so it ends once the game's drive answers.";

// The files of the installed build, then, while an apply is recorded, those of the build that
// apply takes where its staged.json can be read: an apply stopped half-way has moved some of them
// in already, under names manifest.json does not know. Only that build: a record vouches for the
// folder its apply takes from (a repair's its own), and an update staged beside it for the game's
// end has moved none of its files in, so a path only that update has may hold the player's own
// file (a settings file the next build starts to ship), or, where the installed build has a
// folder, a folder of them. Deleting needs no space and no valid staged record, so the uninstall
// frees a game on a full disk or beside a damaged staged.json, where finishing that apply (which
// writes) would fail; a staged.json that cannot be read only leaves its moved files to
// `delete_extras`.
std::vector<std::string> paths_to_delete(const std::optional<core::Manifest>& installed,
                                         const client::GameDirs& dirs) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> listed;
  auto add = [&](const core::Manifest& manifest) {
    for (const auto& file : manifest.files) {
      if (listed.insert(file.path).second) paths.push_back(file.path);
    }
  };
  if (installed) add(*installed);
  const auto from = recorded_apply(dirs);
  if (!from) return paths;
  const fs::path staged_in =
      *from == StagedIn::RepairFolder ? repair_download_dirs(dirs).download_dir : dirs.download_dir;
  if (auto staged = client::read_staged(staged_in); staged && staged->has_value()) add((*staged)->manifest);
  return paths;
}

// manifest.json, or none where a torn one can be done without: with `delete_extras` the whole
// install folder goes, so no file needs telling apart. Without it, the player's files would have
// to be guessed at, so nothing is deleted and the player is told the way that still works. Only a
// file that does not parse is treated so: one that cannot be read says why with its Io error.
Result<std::optional<core::Manifest>, client::ClientError> manifest_to_delete(const fs::path& state_dir,
                                                                               bool delete_extras) {
  auto manifest = client::read_installed_manifest(state_dir);
  if (manifest || manifest.error().kind != client::ClientError::Kind::Json) return manifest;
  if (delete_extras) return std::optional<core::Manifest>();
  return fail(client::ClientError::user_message(
      "The record of this game's files is damaged, so they can't be told apart from files the game created. "
      "Uninstalling it with those files deleted too still works."));
}

// A step of the uninstall came back from its drive: told to the uninstall's own watcher, if any,
// and to the one a test set.
using StepTold = std::function<void(UninstallStep step)>;
void uninstall_step(UninstallStep step, const client::GameDirs& dirs, const StepTold& told) {
  if (told) told(step);
  if (const auto seen = uninstall_step_seen.load()) seen(step, dirs);
}

// The uninstall's mark in the state folder, named by the player's choice (a start that finishes a
// killed uninstall deletes as it would have).
constexpr std::string_view kMarkKeepingExtras = "uninstalling";
constexpr std::string_view kMarkDeletingExtras = "uninstalling-all";

fs::path mark_path(const client::GameDirs& dirs, bool delete_extras) {
  return dirs.state_dir / (delete_extras ? kMarkDeletingExtras : kMarkKeepingExtras);
}

bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

client::ClientError errno_at(int err, const fs::path& path) {
  client::ClientError error = client::ClientError::from_errno(err);
  error.message = core::lossy_utf8(path.native());
  return error;
}

// Marks the uninstall under way before its first deletion: install.json is renamed to the mark,
// and the state folder flushed. A rename needs no room, so a game is still freed on a full drive
// (when games get uninstalled); and with install.json gone nothing lists the game or starts a job
// on it from then on. A stop at any later moment leaves the mark, and the next start finishes the
// uninstall rather than show a game with half its files as installed. A mark that is there already
// is a killed uninstall's, being finished. Where install.json is missing (the game's record gone by
// hand), an empty mark is written.
Status<client::ClientError> mark_uninstall(const client::GameDirs& dirs, bool delete_extras) {
  if (exists_nofollow(mark_path(dirs, false)) || exists_nofollow(mark_path(dirs, true))) return {};
  const fs::path mark = mark_path(dirs, delete_extras);
  const fs::path record = dirs.state_dir / "install.json";
  if (::rename(record.c_str(), mark.c_str()) != 0) {
    if (errno != ENOENT) return fail(errno_at(errno, record));
    return client::write_atomic(mark, "");
  }
  core::UniqueFd folder(::open(dirs.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fsync(folder.get()) != 0) return fail(errno_at(errno, dirs.state_dir));
  return {};
}

// An uninstall that stopped on an error (not a kill) leaves the game installed, as it was before
// marks were kept: its record is given back, and the player may try again.
void unmark_uninstall(const client::GameDirs& dirs) {
  for (const bool all : {false, true}) {
    const fs::path mark = mark_path(dirs, all);
    struct stat st {};
    if (::lstat(mark.c_str(), &st) != 0) continue;
    if (st.st_size == 0) {
      ::unlink(mark.c_str());
    } else {
      ::rename(mark.c_str(), (dirs.state_dir / "install.json").c_str());
    }
  }
}

// state/.<slug>.uninstalled: where the state folder goes, whole and in one rename, as the last
// step under the game lock. A name no slug can take, which the scans pass by as a game's.
fs::path state_dir_aside(const client::GameDirs& dirs) {
  return dirs.state_dir.parent_path() / ("." + dirs.state_dir.filename().string() + std::string(kStateAsideSuffix));
}

// Deletes as client::remove_path_keeping_mounts does, and gathers the mount points it keeps, each
// once, in the order met.
class KeepingMounts {
 public:
  void keep(const fs::path& mount) {
    if (std::find(mounts_.begin(), mounts_.end(), mount) == mounts_.end()) mounts_.push_back(mount);
  }
  Status<client::ClientError> remove(const fs::path& path) {
    auto removed = client::remove_path_keeping_mounts(path);
    if (!removed) return fail(std::move(removed).error());
    for (const auto& mount : *removed) keep(mount);
    return {};
  }
  std::vector<fs::path> take() { return std::move(mounts_); }

 private:
  std::vector<fs::path> mounts_;
};

// The files of the game's manifests (paths_to_delete), each where it is reached without a link and
// without crossing a mount; a mount met on the way is kept with what it holds. Each is removed
// through the folder its mount check opened: a check by descriptor followed by a deletion by path
// was carried into a mount the player made in between.
Status<client::ClientError> remove_game_files(const client::GameDirs& dirs, bool delete_extras, KeepingMounts& mounts,
                                              const StepTold& told) {
  auto manifest = manifest_to_delete(dirs.state_dir, delete_extras);
  if (!manifest) return fail(std::move(manifest).error());
  for (const auto& path : paths_to_delete(*manifest, dirs)) {
    // The manifests are read from disk without validation: a path that could leave the install
    // folder is skipped, and so is one that reaches its file through a link.
    if (!core::is_safe_path(path)) continue;
    auto removed = client::remove_manifest_path(dirs.install_dir, path);
    if (!removed) return fail(std::move(removed).error());
    for (const auto& mount : removed->kept) mounts.keep(mount);
    uninstall_step(UninstallStep::FileDeleted, dirs, told);
  }
  return {};
}

// Between an uninstall's deletion, on its library's drive, and the command waiting for it, which
// the player may cancel at any moment. Before the first deletion a cancel changes nothing: the
// deletion sees it under the game lock and deletes nothing. Once deleting, the deletion goes on
// (half a game's files would be left), and whichever side ends last clears the table.
struct UninstallHandOver {
  enum class Stage {
    Waiting,    // the deletion has not begun
    Cancelled,  // the player cancelled before it began: it deletes nothing
    Deleting,   // it has begun
    Abandoned,  // the player cancelled while it deleted: it finishes the uninstall itself
    Ended,      // it ended, its outcome in `deleted`, for the command to finish
  };
  std::mutex lock;
  Stage stage = Stage::Waiting;
  std::optional<Result<UninstallKept, std::string>> deleted;
  // A deletion came back from the drive: the game's files are no longer whole.
  bool deleted_some = false;
  // A game another launcher started since this one read its running.json: it keeps its files.
  std::shared_ptr<RunningGame> started_since;
};

// The deletion on the drive's thread, which may end long after its command did: it owns all it
// uses and reaches the engine only while it is alive.
Result<UninstallKept, std::string> delete_game(const client::GameDirs& dirs, bool delete_extras,
                                               UninstallHandOver& hand) {
  using Stage = UninstallHandOver::Stage;
  const std::function<Status<client::ClientError>()> ready = [&]() -> Status<client::ClientError> {
    const auto cancelled = client::ClientError::user_message(std::string(kCancelledText));
    {
      std::lock_guard lock(hand.lock);
      if (hand.stage == Stage::Cancelled) return fail(cancelled);
    }
    // The table has the game idle, but another user's launcher may have played it since this one
    // last read running.json: that game keeps its files.
    auto started_since = game_started_since(dirs.state_dir);
    std::lock_guard lock(hand.lock);
    if (hand.stage == Stage::Cancelled) return fail(cancelled);
    if (started_since) {
      hand.started_since = std::move(started_since);
      return fail(client::ClientError::user_message(std::string(kCloseFirstText)));
    }
    hand.stage = Stage::Deleting;
    return {};
  };
  try {
    auto deleted = uninstall_files_task(dirs, delete_extras, ready, [&](UninstallStep step) {
      if (step == UninstallStep::MarkWritten) return;
      std::lock_guard lock(hand.lock);
      hand.deleted_some = true;
    });
    if (!deleted) return fail(user_message(deleted.error()));
    return std::move(deleted).value();
  } catch (const std::exception& e) {
    return fail(std::string("The uninstall task failed: ") + e.what());
  }
}

// The table after a deletion that ended: a failed one leaves the game installed, as it was; one
// that went through uninstalls it, gives its claim back in the same change, and has the libraries
// read again and a refresh asked for. Nothing could change the installation while the claim was
// held: the reset applies to what the uninstall began from. A game let go of meanwhile no longer
// holds the uninstall's claim `claim_id`, and may be installed elsewhere by now: the table is left
// as it is.
void finish_uninstall(const std::shared_ptr<Engine>& engine, const std::string& slug, std::uint64_t claim_id,
                      const Result<UninstallKept, std::string>& deleted) {
  const auto holds_claim = [&](const GameEntry* game) {
    return game && game->claim == GameClaim::Uninstall && game->claim_id == claim_id;
  };
  if (!deleted) {
    engine->update_state([&](EngineState& s) {
      if (GameEntry* game = find_game(s, slug); holds_claim(game)) give_claim_back(*game);
    });
    return;
  }
  if (!engine->read_state([&](const EngineState& s) { return holds_claim(find_game(s, slug)); })) return;
  // Forgotten first: a scan of a library not read yet would show it again from memory.
  if (const auto library = engine->read_state([&](const EngineState& s) -> std::optional<std::string> {
        const GameEntry* game = find_game(s, slug);
        if (!game || !game->installed) return std::nullopt;
        return game->installed->path.string();
      })) {
    engine->remembered_games.forget(*library, slug);
  }
  engine->update_state([&](EngineState& s) {
    if (GameEntry* game = find_game(s, slug); holds_claim(game)) {
      give_claim_back(*game);
      game->remembered = false;
      game->installed.reset();
      game->installed_version.reset();
      game->launch.reset();
      game->staged_version.reset();
      game->plan.reset();
      game->error.reset();
      game->folder_missing = false;
      game->notice.reset();
      game->installed_size = 0;
    }
    ++s.uninstalls_done;
  });
  rescan_libraries(engine);
  engine->refresh_requested.notify();
}

}  // namespace

Status<std::string> uninstall_game(const std::shared_ptr<Engine>& engine, std::string_view slug, bool delete_extras,
                                   const std::function<void()>& judged) {
  using Stage = UninstallHandOver::Stage;
  struct JudgedOnce {
    const std::function<void()>& judged;
    bool done = false;
    void now() {
      if (!done && judged) judged();
      done = true;
    }
    ~JudgedOnce() { now(); }
  } judged_once{judged};
  // One flag for both waits, which the player's Cancel of the game ends.
  const client::CancelFlag cancel;
  // A game shown from memory is on a drive that has not answered yet: as Play and the jobs, the
  // uninstall waits for it, and the player's Cancel ends the wait, before it claims the game.
  if (!wait_until_read_in(*engine, std::string(slug), "uninstall", cancel)) return fail(std::string(kCancelledText));
  std::string library;
  std::uint64_t claim_id = 0;
  auto dirs = engine->update_state([&](EngineState& s) -> Result<client::GameDirs, std::string> {
    GameEntry* game = find_game(s, slug);
    if (!game) return fail(std::string("Unknown game"));
    // A restart ends the process, and a deletion cut short leaves a game installed without files.
    if (s.restarts_under_way > 0) return fail(std::string(kRestartingText));
    // Play starting the game or an apply writing its folders: deleting under them would leave
    // a running game without files or a half-written folder behind.
    if (game->claim != GameClaim::None) return fail(std::string("Already working on this game."));
    if (game->running || game->job) return fail(std::string(kCloseFirstText));
    if (!game->installed) return fail(not_installed_text());
    auto made = client::game_dirs(game->installed->path, slug);
    if (!made) return fail(not_installed_text());
    library = game->installed->path.string();
    claim_id = take_claim(s, *game, GameClaim::Uninstall);
    return std::move(made).value();
  });
  judged_once.now();
  if (!dirs) return fail(std::move(dirs).error());
  HeldClaim claim(*engine, std::string(slug), GameClaim::Uninstall, claim_id);
  engine->hold_at(EngineOptions::HoldPoint::UninstallDeletion, slug);

  // The deletion runs as work in the game's folder, which may lead to a drive of its own: a drive
  // there that does not answer holds up only this game. It is shown under its library while it
  // waits, and ended by Cancel.
  auto hand = std::make_shared<UninstallHandOver>();
  const std::weak_ptr<Engine> weak = engine;
  const bool ran = wait_for_game_folder_shown(
      *engine, library, dirs->install_dir, "uninstall", std::string(slug),
      [hand, d = *dirs, delete_extras, weak, name = std::string(slug), claim_id] {
        auto deleted = delete_game(d, delete_extras, *hand);
        std::unique_lock lock(hand->lock);
        if (hand->stage != Stage::Abandoned) {
          if (hand->stage != Stage::Cancelled) hand->stage = Stage::Ended;
          hand->deleted = std::move(deleted);
          return;
        }
        lock.unlock();
        // Its command answered long ago: the table is cleared here, off the drive's thread, whose
        // library the rescan reads.
        const auto engine = weak.lock();
        if (!engine) return;
        (void)engine->runtime.spawn([weak, name, claim_id, deleted = std::move(deleted)] {
          const auto alive = weak.lock();
          if (!alive) return;
          finish_uninstall(alive, name, claim_id, deleted);
          // The command answered already: what the player must know of the end comes as a message.
          std::string told = deleted ? kept_text(*deleted) : "The uninstall of " + name + " stopped: " + deleted.error();
          if (!told.empty()) alive->update_state([&](EngineState& s) { set_message(s, std::move(told)); });
        });
      },
      cancel);
  if (!ran) {
    std::lock_guard lock(hand->lock);
    if (hand->stage == Stage::Waiting) {
      hand->stage = Stage::Cancelled;
      return fail(std::string(kCancelledText));
    }
    if (hand->stage == Stage::Deleting) {
      hand->stage = Stage::Abandoned;
      // The claim goes with the deletion, which gives it back when it ends.
      claim.released();
      return fail(std::string(hand->deleted_some ? kGoesOnText : kMarkedOnlyText));
    }
    // It ended as the wait was cancelled: its outcome is the answer.
  }
  std::optional<Result<UninstallKept, std::string>> deleted;
  std::shared_ptr<RunningGame> started_since;
  {
    std::lock_guard lock(hand->lock);
    deleted = std::move(hand->deleted);
    started_since = std::move(hand->started_since);
  }
  if (started_since) watch_game_started_since(engine, std::string(slug), std::move(started_since));
  if (!deleted) return fail(std::string(kCancelledText));
  if (!*deleted) return fail(deleted->error());
  const std::string kept = kept_text(**deleted);
  finish_uninstall(engine, std::string(slug), claim_id, *deleted);
  claim.released();
  if (!kept.empty()) return fail(kept);
  return {};
}

std::string not_installed_text() { return "Not installed"; }

std::optional<fs::path> game_folder_link_target(const fs::path& install_dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(install_dir, ec);
  if (ec) return std::nullopt;  // not a link, or gone
  return (install_dir.parent_path() / target).lexically_normal();
}

namespace {

// The deletions of an uninstall marked under the game lock, the state folder last.
Status<client::ClientError> delete_marked(const client::GameDirs& dirs, bool delete_extras, UninstallKept& kept,
                                          KeepingMounts& mounts, const StepTold& told) {
  // An apply's copy onto the game's drive, left by a launcher killed while making it: the
  // launcher's, not the player's, wherever the game's folder leads.
  if (auto removed = mounts.remove(client::game_drive_staging_dir(dirs)); !removed) {
    return fail(std::move(removed).error());
  }
  if (auto target = game_folder_link_target(dirs.install_dir)) {
    // The player pointed the game's folder elsewhere: the files there are reached only through
    // the link, and may be shared with another copy of the game. Removing the link ends the
    // install; deleting through it would reach the target.
    kept.link_target = std::move(target);
    if (auto removed = mounts.remove(dirs.install_dir); !removed) return fail(std::move(removed).error());
  } else {
    if (auto removed = remove_game_files(dirs, delete_extras, mounts, told); !removed) return fail(std::move(removed).error());
    if (delete_extras) {
      if (auto removed = mounts.remove(dirs.install_dir); !removed) return fail(std::move(removed).error());
    } else if (::rmdir(dirs.install_dir.c_str()) != 0 && errno == EBUSY) {
      // Only an empty folder goes; one that is a mount point stays, and the player is told.
      mounts.keep(dirs.install_dir);
    }
  }
  uninstall_step(UninstallStep::FolderDeleted, dirs, told);
  // The staged build goes while the lock is held: whoever takes the lock next and finishes a
  // recorded apply then finds nothing staged, and writes nothing back into a game being deleted.
  if (auto removed = mounts.remove(dirs.download_dir); !removed) return fail(std::move(removed).error());
  // A download folder an apply renamed aside and did not finish deleting: only the next apply
  // or download of this game would remove it, and there will be none.
  if (auto removed = mounts.remove(client::discarded_download_dir(dirs)); !removed) {
    return fail(std::move(removed).error());
  }
  uninstall_step(UninstallStep::DownloadDeleted, dirs, told);
  // Last under the lock, the state folder goes aside in one rename, manifest.json and the mark
  // with it, so that a stop at any moment leaves either the mark (the start finishes the
  // uninstall) or a folder aside that nothing takes for a game's (the start deletes it). One left
  // by an earlier uninstall of the game is deleted first, as the rename cannot replace a folder
  // that holds anything.
  const fs::path aside = state_dir_aside(dirs);
  if (auto removed = mounts.remove(aside); !removed) return fail(std::move(removed).error());
  if (::rename(dirs.state_dir.c_str(), aside.c_str()) != 0) return fail(errno_at(errno, dirs.state_dir));
  uninstall_step(UninstallStep::StateMovedAside, dirs, told);
  return {};
}

}  // namespace

Result<UninstallKept, client::ClientError> uninstall_files_task(
    const client::GameDirs& dirs, bool delete_extras, const std::function<Status<client::ClientError>()>& ready,
    const StepTold& told) {
  UninstallKept kept;
  KeepingMounts mounts;
  {
    auto lock = client::lock_game(dirs.state_dir);
    if (!lock) return fail(std::move(lock).error());
    if (ready) {
      if (auto go_on = ready(); !go_on) return fail(std::move(go_on).error());
    }
    if (auto marked = mark_uninstall(dirs, delete_extras); !marked) return fail(std::move(marked).error());
    uninstall_step(UninstallStep::MarkWritten, dirs, told);
    auto deleted = delete_marked(dirs, delete_extras, kept, mounts, told);
    if (!deleted) {
      unmark_uninstall(dirs);
      return fail(std::move(deleted).error());
    }
  }
  if (auto removed = mounts.remove(state_dir_aside(dirs)); !removed) return fail(std::move(removed).error());
  kept.mounts = mounts.take();
  return kept;
}


std::atomic<UninstallStepSeen> uninstall_step_seen{nullptr};

std::optional<bool> uninstall_marked(const client::GameDirs& dirs) {
  if (exists_nofollow(mark_path(dirs, true))) return true;
  if (exists_nofollow(mark_path(dirs, false))) return false;
  return std::nullopt;
}

std::string kept_text(const UninstallKept& kept) {
  if (kept.mounts.empty() && !kept.link_target) return {};
  std::string text = "Uninstalled.";
  if (kept.link_target) {
    text += " The game's folder was a link, so only the link was removed; its target " +
            core::lossy_utf8(kept.link_target->native()) + " was kept.";
  }
  if (kept.mounts.empty()) return text;
  text += " ";
  for (std::size_t i = 0; i < kept.mounts.size(); ++i) {
    if (i > 0) text += i + 1 == kept.mounts.size() ? " and " : ", ";
    text += core::lossy_utf8(kept.mounts[i].native());
  }
  text += kept.mounts.size() == 1 ? " was kept: another drive or folder is mounted there."
                                  : " were kept: other drives or folders are mounted there.";
  return text;
}

}  // namespace playvane::engine
