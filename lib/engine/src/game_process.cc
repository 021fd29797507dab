// Starting a game in a process group of its own, watching it until the group is gone, and the
// close requests.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "playvane/client/apply_staged.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/manifest.h"
#include "playvane/core/text.h"
#include "playvane/engine/drive_wait_shown.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/group_watch.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/running_game.h"
#include "playvane/engine/user_message.h"
#include "apply_record.h"
#include "elsewhere_watch.h"
#include "game_claim.h"

extern char** environ;

namespace playvane::engine {

namespace {

inline constexpr std::string_view kNotRunning = "The game isn't running.";

// Clears a close request older than kClosingTimeout. The caller holds the state lock.
void expire_closing(GameEntry& game) {
  if (!game.closing_since) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return;  // a clock before the epoch tells nothing
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  const std::uint64_t age = now > *game.closing_since ? now - *game.closing_since : 0;
  if (age > static_cast<std::uint64_t>(kClosingTimeout.count())) game.closing_since.reset();
}

// The launcher's environment for the game, with the game's mark in place of any the launcher
// inherited.
std::vector<std::string> game_environment(std::string_view play_id) {
  const std::string name = std::string(kPlayIdVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(name)) env.emplace_back(*e);
  }
  env.push_back(name + std::string(play_id));
  return env;
}

// Starts `program` with no arguments, in `working_dir`, with `env`, as the leader of a new process
// group. Gives the pid or an errno value.
Result<pid_t, int> spawn_in_new_group(const std::filesystem::path& program, const std::filesystem::path& working_dir,
                                      std::vector<std::string> env) {
  posix_spawnattr_t attr;
  if (int err = ::posix_spawnattr_init(&attr)) return fail(err);
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions)) {
    ::posix_spawnattr_destroy(&attr);
    return fail(err);
  }
  struct Cleanup {
    posix_spawnattr_t& a;
    posix_spawn_file_actions_t& f;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(&f);
      ::posix_spawnattr_destroy(&a);
    }
  } cleanup{attr, actions};
  // The child starts with the default signal mask and dispositions, whatever threads of the
  // launcher blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (int err = ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str())) return fail(err);
  // The game gets the standard streams and nothing else of the launcher's (its sockets, the
  // library's lock files, whatever a library opened without close-on-exec).
  if (int err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return fail(err);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data())) return fail(err);
  return pid;
}

// The session the game is started in: the launcher's own, which a new group inherits. It reads 0
// when the session's leader lives outside the launcher's pid namespace (a container entered from
// the host): /proc shows 0 for every process of that session too, and no group made with setsid
// inside the namespace has it, so 0 tells the game's group apart like any other number.
std::optional<std::uint32_t> launcher_session() {
  const pid_t session = ::getsid(0);
  if (session < 0) return std::nullopt;
  return static_cast<std::uint32_t>(session);
}

// A copy of the game's running handle, or none.
std::shared_ptr<RunningGame> running_handle(Engine& engine, std::string_view slug) {
  return engine.read_state([&](const EngineState& s) -> std::shared_ptr<RunningGame> {
    const GameEntry* game = find_game(s, slug);
    return game ? game->running : nullptr;
  });
}

void signal_group(RunningGame& handle, int signal) {
  std::lock_guard lock(handle.record_lock);
  if (signallable_group(handle.record.group)) ::kill(-static_cast<pid_t>(handle.record.group), signal);
}

// One check of the game's group; when the game runs on and a listing found its processes changed,
// the record takes them, so that a launcher started later finds the game by them. The watcher is
// the record's one writer, so the copy it checks is still the record when it stores the new
// members. False once the game has ended.
bool game_runs_on(Engine& engine, std::string_view slug, RunningGame& handle, GroupWatch& watch) {
  RunRecord record;
  {
    std::lock_guard lock(handle.record_lock);
    record = handle.record;
  }
  auto check = watch.check(record, std::chrono::steady_clock::now());
  if (check.ended) return false;
  if (!check.members) return true;
  {
    std::lock_guard lock(handle.record_lock);
    handle.record.members = std::move(*check.members);
  }
  write_running_record(engine, slug);
  return true;
}

// A game running elsewhere runs while its running.json holds a record written elsewhere whose game
// is not proven to have ended; the handle follows the record the launcher it belongs to keeps
// there. A record proven stale is left in `stale`.
bool game_runs_elsewhere(Engine& engine, std::string_view slug, RunningGame& handle, ElsewhereWatch& watch,
                         std::optional<RunRecord>& stale) {
  const auto dirs = engine.read_state([&](const EngineState& s) -> std::optional<client::GameDirs> {
    const GameEntry* game = find_game(s, slug);
    if (!game || !game->installed) return std::nullopt;
    auto made = client::game_dirs(game->installed->path, slug);
    if (!made) return std::nullopt;
    return std::move(made).value();
  });
  if (!dirs) return false;
  auto found = read_record_elsewhere(dirs->state_dir, watch);
  if (found.unreadable) return true;
  if (!found.record) {
    stale = std::move(found.stale);
    return false;
  }
  std::lock_guard lock(handle.record_lock);
  handle.record = std::move(*found.record);
  return true;
}

// Deletes running.json of a game that ran elsewhere once its record is proven stale, as the scan
// would: under the file's turn, where Play writes it, only while it still holds that record, and
// not when the game runs or is being started here by now. The state lock is held only to judge.
void delete_stale_record(Engine& engine, std::string_view slug, const RunRecord& stale) {
  const auto dirs = engine.read_state([&](const EngineState& s) -> std::optional<client::GameDirs> {
    const GameEntry* game = find_game(s, slug);
    if (!game || !game->installed) return std::nullopt;
    auto made = client::game_dirs(game->installed->path, slug);
    if (!made) return std::nullopt;
    return std::move(made).value();
  });
  if (!dirs) return;
  const auto turn = engine.run_record_writers.take(dirs->state_dir);
  const bool free = engine.read_state([&](const EngineState& s) {
    const GameEntry* game = find_game(s, slug);
    if (!game || !game->installed || game->running || game->claim == GameClaim::Play) return false;
    const auto here = client::game_dirs(game->installed->path, slug);
    return here && *here == *dirs;
  });
  if (free) (void)delete_run_record_if_still(dirs->state_dir, stale);
}

// Reaps the started process once it has exited, so that it never stays a zombie (which would keep
// its group alive) for the launcher's lifetime.
void reap_exited_child(RunningGame& handle) {
  std::lock_guard lock(handle.child_lock);
  if (handle.child && handle.child->exited()) handle.child.reset();
}

}  // namespace

void watch_game_process(std::shared_ptr<Engine> engine, std::string slug, std::shared_ptr<RunningGame> handle) {
  GroupWatch watch;
  ElsewhereWatch elsewhere_watch;
  std::optional<RunRecord> stale_elsewhere;
  for (;;) {
    reap_exited_child(*handle);  // first: a zombie child would keep the group alive
    const bool runs = handle->elsewhere
                          ? game_runs_elsewhere(*engine, slug, *handle, elsewhere_watch, stale_elsewhere)
                          : game_runs_on(*engine, slug, *handle, watch);
    if (!runs) break;
    engine->update_state([&](EngineState& s) {
      if (GameEntry* game = find_game(s, slug)) expire_closing(*game);
    });
    if (!engine->runtime.pause(engine->options.watch_interval)) return;
  }

  reap_exited_child(*handle);  // it may have ended since the last check
  const bool apply = engine->update_state([&](EngineState& s) {
    GameEntry* game = find_game(s, slug);
    if (!game) return false;
    // Only the handle this watcher watches is cleared: a later play may have stored another.
    if (game->running == handle) game->running.reset();
    game->closing_since.reset();
    game->notice.reset();
    // The apply claims the game in the same change that ends its run: no uninstall can begin in
    // between and delete the folders the apply is about to write.
    if (!game->staged_version || !game->installed || game->running || game->claim != GameClaim::None) return false;
    game->claim = GameClaim::Apply;
    return true;
  });
  engine->hold_at(EngineOptions::HoldPoint::RecordAfterExit, slug);
  // The record of a game that ran elsewhere is its own launcher's to delete, unless it is proven
  // stale.
  if (!handle->elsewhere) {
    RunRecord ended;
    {
      std::lock_guard lock(handle->record_lock);
      ended = handle->record;
    }
    write_record_after_exit(*engine, slug, ended);
  } else if (stale_elsewhere) {
    delete_stale_record(*engine, slug, *stale_elsewhere);
  }
  if (!apply) return;
  engine->hold_at(EngineOptions::HoldPoint::ApplyAfterExitSpawn, slug);
  // The apply gives the claim back when it ends; a runtime that is stopping never starts it, and
  // the claim would then keep every uninstall, job and Play out for good.
  HeldClaim claim(*engine, slug, GameClaim::Apply);
  if (engine->runtime.spawn([engine, slug] { apply_staged_after_exit(engine, slug); })) claim.released();
}

void start_watcher(const std::shared_ptr<Engine>& engine, std::string slug, std::shared_ptr<RunningGame> handle) {
  engine->runtime.spawn([engine, slug = std::move(slug), handle = std::move(handle)]() mutable {
    watch_game_process(engine, std::move(slug), std::move(handle));
  });
}

namespace {

// What Play needs of the game, looked up under the state lock; the answer's text when it cannot
// be started.
struct PlayTarget {
  client::GameDirs dirs;
  std::string launch;
};

Result<PlayTarget, std::string> play_target(const GameEntry* game, std::string_view slug) {
  if (!game) return fail(std::string("Unknown game"));
  if (!game->installed) return fail(not_installed_text());
  if (!game->launch) return fail(std::string("This game has no launch file"));
  auto dirs = client::game_dirs(game->installed->path, slug);
  if (!dirs) return fail(std::string("Unknown game"));
  return PlayTarget{std::move(dirs).value(), *game->launch};
}

// The checks of Play and its claim (its number in `claim_id`), in one holding of the state lock:
// from here until the game is stored as running, no uninstall deletes it and no second Play starts
// it.
Result<PlayTarget, std::string> claim_for_play(Engine& engine, std::string_view slug, std::uint64_t& claim_id,
                                               std::string& library) {
  return engine.update_state([&](EngineState& s) -> Result<PlayTarget, std::string> {
    const EngineState& read = s;  // only a game that is claimed is marked changed
    const GameEntry* seen = find_game(read, slug);
    if (!seen) return fail(std::string("Unknown game"));
    if (seen->running || seen->claim == GameClaim::Play) return fail(std::string("Already running."));
    if (seen->claim != GameClaim::None) return fail(std::string("Already working on this game."));
    auto target = play_target(seen, slug);
    if (!target) return target;
    library = seen->installed->path.string();
    claim_id = take_claim(s, *find_game(s, slug), GameClaim::Play);
    return target;
  });
}

// Play past its claim, on a thread of the game's folder's drive, which may give no answer for good.
// Its player's Cancel, or letting go of the game or its library, ends the command's wait and gives
// the claim back at once; what a drive gives back here after that changes nothing and starts
// nothing. A game whose process started is stored as running whatever happened meanwhile.
Status<std::string> start_claimed_game(const std::shared_ptr<Engine>& engine, std::string_view slug,
                                       Result<PlayTarget, std::string> target, std::uint64_t claim_id,
                                       const client::CancelFlag& cancel) {
  const auto still_ours = [&] {
    return !cancel.is_cancelled() && engine->read_state([&](const EngineState& s) {
      const GameEntry* game = find_game(s, slug);
      return game && game->claim == GameClaim::Play && game->claim_id == claim_id;
    });
  };
  const auto cancelled = [] { return fail(std::string(kCancelledText)); };
  // A game's folder that isn't there is on a drive that is away (or was deleted): the player is
  // told so, and offered to download it again, rather than "No such file or directory" about the
  // launch file. The first look at the game's drive, on Play's own task: a drive that does not
  // answer holds up this Play alone.
  const auto not_there = [&](const client::ClientError& error) {
    std::string text = error.text();
    if (!still_ours()) return std::string(kCancelledText);
    engine->update_state([&](EngineState& s) {
      if (GameEntry* game = find_game(s, slug)) {
        game->error = text;
        game->folder_missing = true;
      }
    });
    return text;
  };
  // An apply of a staged update that never ended leaves a folder that is part old build, part
  // new, or, where the update changes every path, empty: it is finished before anything starts,
  // and the launch file is then the new build's. The game's folder is asked after (the apply
  // refuses one that a drive that is away left, with the same answer).
  if (apply_recorded(target->dirs)) {
    auto finished = lock_and_finish_interrupted_apply(target->dirs);
    if (!finished && finished.error().kind == client::ClientError::Kind::NotThere) {
      return fail(not_there(finished.error()));
    }
    if (!finished) {
      const auto program = client::join_manifest_path(target->dirs.install_dir, target->launch);
      return fail("Couldn't start " + core::lossy_utf8(program.string()) + ": " + user_message(finished.error()));
    }
    if (*finished) {
      if (!still_ours()) return cancelled();
      take_finished_apply(*engine, slug, target->dirs);
      target = engine->read_state([&](const EngineState& s) { return play_target(find_game(s, slug), slug); });
      if (!target) return fail(std::move(target).error());
    }
  }
  if (auto there = client::check_game_folder_there(target->dirs); !there) return fail(not_there(there.error()));
  // A record the table does not know of is another launcher's, written since this one last read the
  // file (a launcher in a container that played again after this one let its game go). Judged as
  // the scan judges one: a game it shows running is taken into the table, and no second copy starts.
  if (!still_ours()) return cancelled();
  if (auto found = reattach_running_game(target->dirs.state_dir); found.handle) {
    const bool taken = engine->update_state([&](EngineState& s) {
      GameEntry* game = find_game(s, slug);
      if (!game || game->running) return false;
      game->running = found.handle;
      return true;
    });
    if (taken) start_watcher(engine, std::string(slug), std::move(found.handle));
    return fail(std::string("Already running."));
  }
  engine->hold_at(EngineOptions::HoldPoint::GameStart, slug);
  const std::filesystem::path install_dir = target->dirs.install_dir;
  const std::string& launch = target->launch;
  const auto program = client::join_manifest_path(install_dir, launch);
  // The launch path comes from manifest.json on disk: never start anything outside the game.
  if (!core::is_safe_path(launch)) {
    return fail("Couldn't start " + core::lossy_utf8(program.string()) + ": unsafe launch path " +
                core::quoted(launch));
  }
  // Reached as the installer reaches the game's files: a link on the way or at the end could lead
  // out of the game folder.
  if (client::check_no_links(install_dir, launch) == ELOOP) {
    return fail("Couldn't start " + core::lossy_utf8(program.string()) + ": unsafe launch path " +
                core::quoted(launch) + " goes through a symbolic link");
  }
  if (!still_ours()) return cancelled();
  // The mark is set for the game alone, never in the launcher's own environment: whatever else
  // the launcher starts must not be taken for the game.
  std::string play_id = new_play_id();
  auto pid = spawn_in_new_group(program, install_dir, game_environment(play_id));
  if (!pid) return fail("Couldn't start " + core::lossy_utf8(program.string()) + ": " + std::strerror(pid.error()));

  auto handle = std::make_shared<RunningGame>();
  handle->child.emplace(*pid);
  handle->record = new_run_record(static_cast<std::uint32_t>(*pid), launcher_session(), std::move(play_id));

  engine->update_state([&](EngineState& s) {
    if (GameEntry* game = find_game(s, slug)) {
      game->running = handle;
      game->closing_since.reset();
      game->error.reset();
      game->folder_missing = false;
      // Running now keeps the uninstall out, as the claim did.
      if (game->claim == GameClaim::Play && game->claim_id == claim_id) give_claim_back(*game);
    }
  });
  write_running_record(*engine, slug);
  start_watcher(engine, std::string(slug), std::move(handle));
  return {};
}

}  // namespace

Status<std::string> play_game(const std::shared_ptr<Engine>& engine, std::string_view slug) {
  // A game shown from memory is on a drive that has not answered yet: Play waits for it, and the
  // player's Cancel ends the wait.
  if (!wait_until_read_in(*engine, std::string(slug), "play", {})) return fail(std::string(kCancelledText));
  std::uint64_t claim_id = 0;
  std::string library;
  auto target = claim_for_play(*engine, slug, claim_id, library);
  if (!target) return fail(std::move(target).error());
  HeldClaim claim(*engine, std::string(slug), GameClaim::Play, claim_id);
  const client::CancelFlag cancel;
  auto answer = std::make_shared<std::optional<Status<std::string>>>();
  const std::weak_ptr<Engine> weak = engine;
  const bool ran = wait_for_game_folder_shown(
      *engine, library, target->dirs.install_dir, "play", std::string(slug),
      [weak, answer, slug = std::string(slug), target = *target, claim_id, cancel] {
        if (const auto alive = weak.lock()) answer->emplace(start_claimed_game(alive, slug, target, claim_id, cancel));
      },
      cancel);
  if (!ran || !answer->has_value()) return fail(std::string(kCancelledText));
  return std::move(**answer);
}

Status<std::string> close_game(Engine& engine, std::string_view slug) {
  auto handle = running_handle(engine, slug);
  if (!handle) return fail(std::string(kNotRunning));
  // The group of a game running elsewhere is never signalled: its number names nothing of ours.
  if (handle->elsewhere) return fail(std::string(kRunsElsewhereText));
  engine.update_state([&](EngineState& s) {
    if (GameEntry* game = find_game(s, slug)) game->closing_since = now_unix_ms();
  });
  signal_group(*handle, SIGTERM);
  return {};
}

Status<std::string> force_close_game(Engine& engine, std::string_view slug) {
  auto handle = running_handle(engine, slug);
  if (!handle) return fail(std::string(kNotRunning));
  if (handle->elsewhere) return fail(std::string(kRunsElsewhereText));
  signal_group(*handle, SIGKILL);
  return {};
}

}  // namespace playvane::engine
