// Games started from the launcher: the shared handle of a running game (`RunningGame`), its record
// on disk (running.json, `RunRecord`), the watcher that notices when the game has ended, the
// start-time lookup that tells a live process from a later one reusing its id, the processes of a
// group as /proc shows them, and the start and close of a game's process group.
//
// A game runs in a process group of its own, so it outlives the launcher and is closed as a whole.
// running.json lets the next launcher find it again (library_scan.h). Its values come from disk, so
// a group id is signalled only when it could name a process group at all (2 .. pid_max): 0 means
// none, and kill(-1, …) would reach every process of the user.
//
// A group id does not outlive the game: once every process of the group has ended, its number may
// go to another program's group (pids start again at each boot and wrap within one). What tells
// the game's group apart is its session. The game is started as the leader of a new group inside
// the launcher's session, and running.json records that session; every process of a group shares
// one session, and a group leader cannot call setsid, so the game's group never has a session of
// its own number, while a group made with setsid (a daemon, a terminal, a double fork) always
// does. running.json also names processes of the game, each with its start time: a live leader
// with another start time shows that the number was given out again, and the watcher keeps the
// list current so that the next check finds a live member without listing /proc.
//
// Threading:
//  - RunningGame has two locks: `record_lock` (the process-group lock) over `record`, and
//    `child_lock` over `child`. Each is held only to copy or change its value.
//  - write_running_record is the one place that nests: the engine's state lock, then a handle's
//    record lock, always in that order. Everything else holds one lock at a time.
//  - One watcher task per running game (engine runtime); it holds no lock while it sleeps or reads
//    /proc, and is the one writer of its handle's record after the handle is shared.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/core/json.h"
#include "playvane/core/result.h"

namespace playvane::engine {

class Engine;

// One process recorded for a game: written as the two-element list [pid, start].
struct RunMember {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;  // process_start_time when recorded; 0 when none was found

  friend bool operator==(const RunMember&, const RunMember&) = default;
};

// running.json: the game's process group and its members, the started process first. Once the
// started process has ended while the group lives on, the group's processes follow it, as the
// watcher last listed them.
struct RunRecord {
  std::uint32_t group = 0;  // 0: no group known (also when the key is absent)
  std::vector<RunMember> members;
  // The session the game was started in. None in records of launchers that did not write it (and
  // then not written either).
  std::optional<std::uint32_t> session = std::nullopt;

  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

const json::Record<RunRecord>& json_record(const RunRecord*);

// Reads running.json's text ("struct RunRecord" in the reader's messages).
Result<RunRecord, json::Error> parse_run_record(std::string_view text);
// Pretty JSON, `group` first, each member a nested list with one number per line, no final newline.
std::string run_record_json(const RunRecord& record);

// A process this launcher started and has not reaped yet. Never kills the process: games outlive
// the launcher.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Reaps the child without waiting. True when it has exited (and is now reaped) or the question
  // failed; false while it runs.
  bool exited();

 private:
  pid_t pid_;
};

struct RunningGame {
  std::mutex record_lock;  // the process-group lock
  RunRecord record;
  std::mutex child_lock;
  std::optional<ChildProcess> child;  // none for a game found again by the library scan
};

// Whether `group` may be signalled as a process group: 2 .. /proc/sys/kernel/pid_max (4,194,304
// when that file cannot be read). 0 and 1 never are: kill(0, …) is our own group, kill(-1, …)
// every process we may signal.
bool signallable_group(std::uint32_t group);
// The null signal to the process group succeeds (and the group is signallable).
bool group_alive(std::uint32_t group);

// When this boot began, in whole seconds since the Unix epoch: btime of /proc/stat. None when it
// cannot be read.
std::optional<std::uint64_t> boot_time();

// The start time of a live process in whole seconds since the Unix epoch: btime of /proc/stat plus
// starttime of /proc/<pid>/stat over the clock-tick rate, saturating. None when no such process.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The recorded process still runs in `group`: /proc/<pid>/stat exists, it is not a zombie, it has
// the recorded start time (a pid given out again has another) and its process group is `group`.
bool run_member_alive(const RunMember& member, std::uint32_t group);

// The processes of `group` that are not zombies, each with its start time, by scanning every
// /proc/<pid>/stat; none when /proc cannot be listed. Costly: one file read per process of the
// system.
std::optional<std::vector<RunMember>> list_group_members(std::uint32_t group);

// Who has the live process group a record names, as /proc shows it now.
enum class GroupOwner {
  Game,     // a live process of the group is in the game's session (below)
  Another,  // the number went to another program, or no live process of the group is left
  Unknown,  // /proc cannot be read
};

// The session rule: the group's session is the recorded one, or, for a record without a session,
// is not the group's own number.
//
// The leader is read first (one /proc/<pid>/stat): a process of the group's number with another
// start time than the recorded one shows the number was given out again, since no new process gets
// the number of a group that still exists; a live leader in the group decides by its session.
// Otherwise the first further member found alive (run_member_alive) decides by its session. With
// none alive, the group's processes are listed (list_group_members): none but zombies means the
// game has ended; otherwise the first one's session decides (they all share it), and `relisted`
// holds the first member, kept first, followed by the listed processes. One boot-time read in all.
struct GroupReading {
  GroupOwner owner = GroupOwner::Unknown;
  std::optional<std::vector<RunMember>> relisted;  // only with Game, when no recorded member lives
};
GroupReading read_game_group(const RunRecord& record);

// Brings state_dir/running.json of an installed game in line with its `running` handle: written
// (not flushed) from the handle's record, or deleted when there is none, under the state lock (the
// one small file write made under it). Never fails; an unknown or uninstalled game is left alone.
void write_running_record(Engine& engine, std::string_view slug);

// The watcher of one running game: every EngineOptions::watch_interval (500 ms) it reaps the child
// when it has exited, tests the group and reads whose it is (read_game_group). While the group
// lives and is the game's (or /proc cannot tell), it stores the processes listed again when no
// recorded member was alive (the started process has ended, or every process listed before has)
// in the handle and running.json, clears a `closing_since` older than kClosingTimeout and notifies
// `changed`. When the group is gone, or is not the game's any more (GroupOwner::Another), it reaps
// the child if it has exited meanwhile, clears `running`, `closing_since` and `notice`, deletes
// running.json and, with an update staged, claims the game for apply_staged_after_exit and starts
// it (giving the claim back when the runtime is stopping and the apply cannot start). Ends early
// (changing nothing) when the engine's runtime stops.
void watch_game_process(std::shared_ptr<Engine> engine, std::string slug,
                        std::shared_ptr<RunningGame> handle);
// Starts watch_game_process as a task of the engine's runtime.
void start_watcher(const std::shared_ptr<Engine>& engine, std::string slug,
                   std::shared_ptr<RunningGame> handle);

// How long a close request is shown before the page may ask again.
inline constexpr std::chrono::milliseconds kClosingTimeout{30000};

// The play command's body: starts the game's launch file (no arguments, the launcher's
// environment and standard streams, working folder the install folder) as the leader of a new
// process group in the launcher's session, records it (with that session) in the table and
// running.json and starts its watcher. Answers
// "Unknown game", "Already running.", "Not installed", "This game has no launch file" or
// "Couldn't start {path}: {reason}" (also for a launch path that could leave the install folder).
Status<std::string> play_game(const std::shared_ptr<Engine>& engine, std::string_view slug);
// Sets `closing_since` to now and sends SIGTERM to the game's group. "The game isn't running."
Status<std::string> close_game(Engine& engine, std::string_view slug);
// Sends SIGKILL to the game's group; `closing_since` is left as it is. "The game isn't running."
Status<std::string> force_close_game(Engine& engine, std::string_view slug);

}  // namespace playvane::engine
