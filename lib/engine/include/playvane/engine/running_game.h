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
// Two rules tell whether a group is still the game's, each where it is sound:
//  - While a launcher watches the game (group_watch.h), the group is the game's for as long as it
//    lives. No new process gets the number of a group that still has a process, zombies included,
//    so the watcher, which has seen the group since Play made it (or since the scan found it),
//    ends the game only on proof: the group is gone (the null signal answers ESRCH, or only
//    zombies are left), the number's holder has another start than the recorded leader, or the
//    group's processes are of another session than the recorded one. It needs no mark and reads
//    a few small files per check.
//  - A launcher that starts has seen nothing: the number may have gone to another program since
//    the record was written. There the evidence decides (read_game_group): a live process of the
//    group is the game's when running.json names it (pid and start ticks), when its environment
//    holds the mark Play put into the game's alone (kPlayIdVariable, holding an id made for that
//    play, which every process the game starts inherits), or when its parent is one of the
//    game's. A group of another session than the recorded one is never the game's: a process of
//    the game that made a session of its own has left the group, and its mark tells nothing of
//    it. Where a process's environment cannot be read (it made itself non-dumpable), the group's
//    session decides, as it does for records of earlier launchers that carry no mark: the game is
//    started as the leader of a new group inside the launcher's session, and a group made with
//    setsid (a daemon, a terminal, a double fork) has a session of its own number.
//
// A record names the user and the pid namespace that wrote it. Only a launcher of that user in
// that namespace may signal the group by those numbers: any other shows the game as running
// elsewhere and never adopts, signals or writes through the record. It lets the game go once it
// can prove that the game has ended, and deletes the record only once it is proven stale
// (src/elsewhere_watch.h).
//
// Nothing of a process's or a boot's identity depends on the wall clock, which can be stepped at
// any time: a process's start is its start ticks since boot, and the boot is named by its
// boot_id. Those ticks are the machine's: /proc shows each reader starts moved by its own time
// namespace (a sandbox may move its boot clock), and every launcher takes them back by its own
// offset before it writes or compares one, so a start read in one namespace proves something in
// another. A record says so (start_clock); the starts of one that does not, and any start that
// cannot be taken back, prove nothing. Records of earlier launchers hold seconds since the epoch and no boot id; they are
// still read, by the rules they were written for.
//
// Threading:
//  - RunningGame has two locks: `record_lock` (the process-group lock) over `record`, and
//    `child_lock` over `child`. Each is held only to copy or change its value.
//  - write_running_record and write_record_after_exit are the one place that nests: the engine's
//    state lock, then a handle's record lock, always in that order, only to judge and copy. The
//    file's turn (run_record_writers.h) is taken before, and held, with neither lock, across the
//    flock every launcher holds to write or delete running.json (src/run_record_file.h) and the
//    write or delete, as the deletes of stale records do. Everything else holds one lock at a time.
//  - One watcher task per running game (a thread of the engine runtime); it holds no lock while
//    it sleeps or reads /proc, and is the one writer of its handle's record after the handle is
//    shared.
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

// RunRecord::start_clock of starts on the machine's boot clock (process_start_ticks).
inline constexpr std::string_view kMachineStartClock = "machine";

// One process recorded for a game: written as the two-element list [pid, start].
struct RunMember {
  std::uint32_t pid = 0;
  // In a record with a boot id, the process's start ticks (process_start_ticks, on the clock its
  // start_clock names); in a record
  // without one, its start in seconds since the epoch (process_start_time). 0 when none was found.
  std::uint64_t start = 0;

  friend bool operator==(const RunMember&, const RunMember&) = default;
};

// The pid namespace a launcher ran in, as the device and inode of /proc/self/ns/pid: written as the
// two-element list [device, inode].
struct PidNamespace {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const PidNamespace&, const PidNamespace&) = default;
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
  // The user and the pid namespace of the launcher that wrote the record; none in records of
  // earlier launchers.
  std::optional<std::uint32_t> user = std::nullopt;
  std::optional<PidNamespace> pid_namespace = std::nullopt;
  // The clock of the members' starts in a record with a boot id: kMachineStartClock, the machine's
  // boot clock. None in records of earlier launchers, which kept starts as their own time
  // namespace showed them.
  std::optional<std::string> start_clock = std::nullopt;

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
  // Set before the handle is shared: the game runs for another user or in another pid namespace
  // (record_written_here), where this launcher can neither see nor signal its group.
  bool elsewhere = false;
};

// Whether `group` may be signalled as a process group: 2 .. /proc/sys/kernel/pid_max (4,194,304
// when that file cannot be read). 0 and 1 never are: kill(0, …) is our own group, kill(-1, …)
// every process we may signal.
bool signallable_group(std::uint32_t group);
// The group exists as far as the null signal tells (and is signallable): it succeeds, or answers
// EPERM (a group of another user's processes, or of the game's after a setuid program) rather than
// ESRCH.
bool group_alive(std::uint32_t group);

// This launcher's pid namespace; none when /proc is not this namespace's or cannot be read.
std::optional<PidNamespace> current_pid_namespace();
// Whether the record was written by this user in this pid namespace, so that its numbers name
// processes and a group this launcher can see and signal. False for a record of an earlier
// launcher, which names neither.
bool record_written_here(const RunRecord& record);
// The record names a user or a pid namespace, and they are not this launcher's.
bool record_written_elsewhere(const RunRecord& record);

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

// The start of a live process in clock ticks since the machine's boot (starttime of
// /proc/<pid>/stat, taken back from this launcher's time namespace to the machine's boot clock),
// which no clock step moves and every launcher reads alike. None when no such process, or when
// this launcher's time namespace's offset cannot be known.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

// The start time of a live process in whole seconds since the Unix epoch: btime of /proc/stat plus
// starttime of /proc/<pid>/stat over the clock-tick rate, saturating. None when no such process.
// The unit of records written by earlier launchers.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The record Play writes for the game it started as `pid`: the group and its leader with the
// leader's start ticks and this boot's id (or, where the boot id cannot be read, its start in
// seconds as earlier launchers wrote it), the session, the play id, this launcher's user and pid
// namespace, and, with a boot id, the clock of the start (kMachineStartClock).
RunRecord new_run_record(std::uint32_t pid, std::optional<std::uint32_t> session, std::string play_id);

// Who has the live process group a record names, as /proc shows it now: the rule of a launcher
// that starts (library_scan.h). The watcher has its own (group_watch.h).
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
// environment read as it is found). A group whose processes are of another session than the
// recorded one is another program's. A live process of the group is the game's when it is a
// recorded member (same pid and start), when its environment holds kPlayIdVariable with that id,
// or when its parent is one of the game's (a child that dropped or overwrote its environment).
// The group is the game's when one of its live processes is, and `relisted` then holds the first
// member, kept first, followed by them. None alive means the game has ended; live processes read
// to be none of the game's mean the number went to another program, but an environment that
// reads empty (a process in an exec, or exiting) proves nothing. Only where no process is the
// game's and one's environment cannot be read does the session rule below decide. A listing that
// proves nothing (its processes all ended under the reads, as a game handing over to a new process
// does, or read empty) is made again, a few times, before the answer is Unknown. A /proc that is
// not this pid namespace's reads as Unknown.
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
// (not flushed, mode 0644 whatever the umask, for the launchers of other users to read) from the
// handle's record as the table has it, under the file's turn (run_record_writers.h) and flock; the
// state lock is held only to judge. Nothing without a handle, or with one of a game running
// elsewhere.
// Never fails; an unknown or uninstalled game is left alone.
void write_running_record(Engine& engine, std::string_view slug);
// At the end of a game watched as this launcher's own, whose record was `ended`: as
// write_running_record while the table has the game running again (a new Play here); otherwise
// running.json is deleted only while it still holds `ended` (delete_run_record_if_still). A record
// another launcher wrote since, for the game it started once it judged this one ended, stays.
void write_record_after_exit(Engine& engine, std::string_view slug, const RunRecord& ended);

// The watcher of one running game: every EngineOptions::watch_interval (500 ms) it reaps the child
// when it has exited and checks the group (GroupWatch). While the game runs, it stores the game's
// processes as listed, when they changed, in the handle and running.json, clears a
// `closing_since` older than kClosingTimeout and notifies `changed`. When the game has ended, it
// reaps the child if it has exited meanwhile, clears `running`, `closing_since` and `notice`,
// deletes running.json while it still holds the game's record (write_record_after_exit) and, with
// an update staged, claims the game for apply_staged_after_exit and starts it (giving the claim
// back when the runtime is stopping and the apply cannot start). Ends early (changing nothing)
// when the engine's runtime stops.
//
// A game running elsewhere (RunningGame::elsewhere) is watched through its running.json: it runs
// while that file holds a record written elsewhere in this boot, which the watcher follows, and
// the game is not proven to have ended (src/elsewhere_watch.h, at the pace above). Once the file
// is gone or holds another, or the game has ended, it has ended as above; running.json is left to
// the launcher it belongs to unless it was proven stale.
void watch_game_process(std::shared_ptr<Engine> engine, std::string slug,
                        std::shared_ptr<RunningGame> handle);
// Starts watch_game_process as a task of the engine's runtime.
void start_watcher(const std::shared_ptr<Engine>& engine, std::string slug,
                   std::shared_ptr<RunningGame> handle);

inline constexpr std::string_view kRunsElsewhereText =
    "The game was started by another user or in another container, so it can't be closed from here.";

// How long a close request is shown before the page may ask again.
inline constexpr std::chrono::milliseconds kClosingTimeout{30000};

// The play command's body: starts the game's launch file (no arguments, the launcher's
// environment with kPlayIdVariable set to a new play id, the launcher's standard streams, working
// folder the install folder) as the leader of a new process group in the launcher's session,
// records it (new_run_record) in the table and running.json and starts its watcher. Answers
// "Unknown game", "Already running.", "Not installed", "This game has no launch file" or
// "Couldn't start {path}: {reason}" (also for a launch path that could leave the install folder).
// A game whose folder isn't there (client::check_game_folder_there: its drive away) is not started:
// Play answers NotThere's text, "{folder} isn't there. If the game is on a drive that isn't plugged
// in, plug it in and try again.", and makes it the game's `error` with `folder_missing`.
// A running.json the table does not know of (another launcher's, written since this one read the
// file) is judged first, as the library scan judges one: a game it shows running is taken into the
// table and watched, and Play answers "Already running.".
Status<std::string> play_game(const std::shared_ptr<Engine>& engine, std::string_view slug);
// Sets `closing_since` to now and sends SIGTERM to the game's group. "The game isn't running.";
// kRunsElsewhereText for a game running elsewhere, whose group is not ours to signal.
Status<std::string> close_game(Engine& engine, std::string_view slug);
// Sends SIGKILL to the game's group; `closing_since` is left as it is. "The game isn't running.";
// kRunsElsewhereText for a game running elsewhere.
Status<std::string> force_close_game(Engine& engine, std::string_view slug);

}  // namespace playvane::engine
