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
// the game's group apart is a mark only the game's processes carry: Play puts kPlayIdVariable,
// holding an id made for that play, into the game's environment alone, and running.json records
// it. Every process the game starts inherits the variable, so a live process of the group is the
// game's when it is one running.json names (pid and start ticks), its environment holds the mark,
// or its parent is one of the game's (read_game_group). Where a process's environment cannot be read (it made itself non-dumpable), the group's session
// decides, as it does for records of earlier launchers that carry no mark: the game is started as
// the leader of a new group inside the launcher's session, and a group made with setsid (a
// daemon, a terminal, a double fork) has a session of its own number.
//
// Nothing of a process's or a boot's identity depends on the wall clock, which can be stepped at
// any time: a process's start is its start ticks since boot, and the boot is named by its
// boot_id. Records of earlier launchers hold seconds since the epoch and no boot id; they are
// still read, by the rules they were written for.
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
  // In a record with a boot id, the process's start ticks (process_start_ticks); in a record
  // without one, its start in seconds since the epoch (process_start_time). 0 when none was found.
  std::uint64_t start = 0;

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
  // The boot the game was started in (current_boot_id). Present exactly when members' starts are
  // start ticks; none in records of earlier launchers, whose starts are seconds since the epoch.
  std::optional<std::string> boot_id = std::nullopt;
  // The id this play put into the game's environment as kPlayIdVariable; none in records of
  // earlier launchers.
  std::optional<std::string> play_id = std::nullopt;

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

// The environment variable that marks a game's processes, holding its play id.
inline constexpr std::string_view kPlayIdVariable = "PLAYVANE_PLAY_ID";

// A new play id: 128 bits from the system's random source, as 32 lowercase hex digits.
std::string new_play_id();

// This boot's id: /proc/sys/kernel/random/boot_id without its line break. None when it cannot be
// read.
std::optional<std::string> current_boot_id();

// When this boot began, in whole seconds since the Unix epoch: btime of /proc/stat, which moves
// whenever the clock is stepped. Only records of earlier launchers are read by it. None when it
// cannot be read.
std::optional<std::uint64_t> boot_time();
// Tests only: boot_time reads `path` in place of /proc/stat (a copy whose btime has moved, as a
// clock step moves it); an empty path goes back to /proc/stat.
void set_proc_stat_file_for_testing(std::string path);

// The start of a live process in clock ticks since boot (starttime of /proc/<pid>/stat), which no
// clock step moves. None when no such process.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

// The start time of a live process in whole seconds since the Unix epoch: btime of /proc/stat plus
// starttime of /proc/<pid>/stat over the clock-tick rate, saturating. None when no such process.
// The unit of records written by earlier launchers.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The record Play writes for the game it started as `pid`: the group and its leader with the
// leader's start ticks and this boot's id (or, where the boot id cannot be read, its start in
// seconds as earlier launchers wrote it), the session and the play id.
RunRecord new_run_record(std::uint32_t pid, std::optional<std::uint32_t> session, std::string play_id);

// Who has the live process group a record names, as /proc shows it now.
enum class GroupOwner {
  Game,     // a live process of the group is the game's (below)
  Another,  // the number went to another program, or no live process of the group is left
  Unknown,  // /proc cannot be read
};

// A process lives while any of its threads does: one whose main thread has exited shows as a
// zombie, yet runs on. In both rules, a process of the group's number with another start than the
// recorded leader shows that the number was given out again: no new process gets the number of a
// group that still exists.
//
// With a play id, the group's processes are listed at each reading (newest first, each one's
// environment read as it is found). A live process of the group is the game's when it is a
// recorded member (same pid and start), when its environment holds kPlayIdVariable with that id,
// or when its parent is one of the game's (a child that dropped or overwrote its environment; the
// watcher records it while that link is there). The group is the game's when one of its live
// processes is, and `relisted` then holds the first member, kept first, followed by them. None
// alive means the game has ended; live processes read to be none of the game's mean the number
// went to another program. Only where no process is the game's and one's environment cannot be
// read does the session rule below decide. A listing whose processes all ended under the reads (a
// game handing over to a new process) is made again, a few times, before the answer is Unknown.
//
// Without a play id (a record of an earlier launcher), the session rule decides: the group's
// session is the recorded one, or, for a record without a session, not the group's own number. A
// live leader, else the first further member alive, else the first listed process decides by its
// session, and `relisted` holds the first member followed by every listed process.
struct GroupReading {
  GroupOwner owner = GroupOwner::Unknown;
  std::optional<std::vector<RunMember>> relisted;  // only with Game, when the group was listed
};
GroupReading read_game_group(const RunRecord& record);

// Brings state_dir/running.json of an installed game in line with its `running` handle: written
// (not flushed) from the handle's record, or deleted when there is none, under the state lock (the
// one small file write made under it). Never fails; an unknown or uninstalled game is left alone.
void write_running_record(Engine& engine, std::string_view slug);

// The watcher of one running game: every EngineOptions::watch_interval (500 ms) it reaps the child
// when it has exited, tests the group and reads whose it is (read_game_group). While the group
// lives and is the game's (or /proc cannot tell), it stores the game's processes as listed, when
// they changed, in the handle and running.json, clears a `closing_since` older than kClosingTimeout and notifies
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
// environment with kPlayIdVariable set to a new play id, the launcher's standard streams, working
// folder the install folder) as the leader of a new process group in the launcher's session,
// records it (new_run_record) in the table and running.json and starts its watcher. Answers
// "Unknown game", "Already running.", "Not installed", "This game has no launch file" or
// "Couldn't start {path}: {reason}" (also for a launch path that could leave the install folder).
Status<std::string> play_game(const std::shared_ptr<Engine>& engine, std::string_view slug);
// Sets `closing_since` to now and sends SIGTERM to the game's group. "The game isn't running."
Status<std::string> close_game(Engine& engine, std::string_view slug);
// Sends SIGKILL to the game's group; `closing_since` is left as it is. "The game isn't running."
Status<std::string> force_close_game(Engine& engine, std::string_view slug);

}  // namespace playvane::engine
