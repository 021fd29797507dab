#include "playvane/engine/running_game.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>

#include <sodium.h>

#include "playvane/client/atomic_write.h"
#include "playvane/client/game_dirs.h"
#include "playvane/engine/engine.h"
#include "file_text.h"
#include "proc_files.h"
#include "run_record_file.h"
#include "start_clock.h"

namespace playvane::json {

// Reads the list [first, second] of two numbers, the form of a member and of a pid namespace.
template <class First, class Second>
bool read_number_pair(Reader& r, First& first, Second& second) {
  static constexpr std::string_view kExpected = "a tuple of size 2";
  if (!r.begin_array(kExpected)) return false;
  if (!r.next_element()) return r.fail("invalid length 0, expected a tuple of size 2");
  if (!Codec<First>::read(r, first)) return false;
  if (!r.next_element()) return r.fail("invalid length 1, expected a tuple of size 2");
  if (!Codec<Second>::read(r, second)) return false;
  if (r.next_element()) return r.fail("trailing characters");
  return !r.failed();
}

inline void write_number_pair(Writer& w, std::uint64_t first, std::uint64_t second) {
  w.begin_array();
  w.unsigned_int(first);
  w.unsigned_int(second);
  w.end_array();
}

// A member is the list [pid, start], not an object.
template <>
struct Codec<engine::RunMember> {
  static bool read(Reader& r, engine::RunMember& v) { return read_number_pair(r, v.pid, v.start); }
  static void write(Writer& w, const engine::RunMember& v) { write_number_pair(w, v.pid, v.start); }
};

// A pid namespace is the list [device, inode].
template <>
struct Codec<engine::PidNamespace> {
  static bool read(Reader& r, engine::PidNamespace& v) { return read_number_pair(r, v.device, v.inode); }
  static void write(Writer& w, const engine::PidNamespace& v) { write_number_pair(w, v.device, v.inode); }
};

}  // namespace playvane::json

namespace playvane::engine {

const json::Record<RunRecord>& json_record(const RunRecord*) {
  static const auto record = json::Record<RunRecord>("RunRecord")
                                 .optional("group", &RunRecord::group)
                                 .required("members", &RunRecord::members)
                                 .optional("session", &RunRecord::session)
                                 .optional("boot_id", &RunRecord::boot_id)
                                 .optional("play_id", &RunRecord::play_id)
                                 .optional("user", &RunRecord::user)
                                 .optional("pid_namespace", &RunRecord::pid_namespace)
                                 .optional("start_clock", &RunRecord::start_clock);
  return record;
}

Result<RunRecord, json::Error> parse_run_record(std::string_view text) {
  return json::parse<RunRecord>(text);
}

std::string run_record_json(const RunRecord& record) {
  return json::to_json(record, json::Writer::Style::Pretty);
}

bool ChildProcess::exited() {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    return true;  // reaped, or the question failed: either way we stop holding it
  }
}

namespace {

// The kernel's default when pid_max cannot be read (its largest possible value on 64-bit).
constexpr std::uint64_t kFallbackPidMax = 4194304;

std::uint64_t pid_max() {
  auto bytes = read_file_bytes("/proc/sys/kernel/pid_max");
  if (!bytes || !bytes->has_value()) return kFallbackPidMax;
  const std::string& text = **bytes;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value < 2) return kFallbackPidMax;
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Where btime is read: /proc/stat, unless a test has put a copy in its place.
std::mutex stat_file_lock;
std::string stat_file = "/proc/stat";

std::string current_stat_file() {
  std::lock_guard lock(stat_file_lock);
  return stat_file;
}

}  // namespace

void set_proc_stat_file_for_testing(std::string path) {
  std::lock_guard lock(stat_file_lock);
  stat_file = path.empty() ? std::string("/proc/stat") : std::move(path);
}

std::optional<std::uint64_t> boot_time() {
  auto bytes = read_file_bytes(current_stat_file());
  if (!bytes || !bytes->has_value()) return std::nullopt;
  const std::string& text = **bytes;
  const std::string_view label = "\nbtime ";
  const auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  const char* first = text.data() + at + label.size();
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

bool signallable_group(std::uint32_t group) {
  return group >= 2 && group <= pid_max();
}

bool group_alive(std::uint32_t group) {
  if (!signallable_group(group)) return false;
  // EPERM: the group exists, its processes are not ours to signal. Only ESRCH says it is gone.
  return ::kill(-static_cast<pid_t>(group), 0) == 0 || errno == EPERM;
}

std::optional<PidNamespace> current_pid_namespace() {
  // Through a /proc of another namespace, /proc/self would be some other process's.
  if (!proc_is_this_namespaces()) return std::nullopt;
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
  return PidNamespace{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool record_written_here(const RunRecord& record) {
  if (!record.user || *record.user != static_cast<std::uint32_t>(::getuid()) || !record.pid_namespace) return false;
  const auto here = current_pid_namespace();
  return here && *here == *record.pid_namespace;
}

bool record_written_elsewhere(const RunRecord& record) {
  return (record.user || record.pid_namespace) && !record_written_here(record);
}

std::optional<std::string> current_boot_id() {
  auto bytes = read_file_bytes("/proc/sys/kernel/random/boot_id");
  if (!bytes || !bytes->has_value()) return std::nullopt;
  std::string id = std::move(**bytes);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return machine_start_ticks(*stat);
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  const auto clock = StartClock::read();
  if (!clock) return std::nullopt;
  return clock->start_of(*stat);
}

std::optional<StartClock> StartClock::read() {
  const auto btime = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!btime || hz <= 0) return std::nullopt;
  return StartClock{*btime, static_cast<std::uint64_t>(hz)};
}

std::uint64_t StartClock::start_of(const ProcStat& stat) const {
  return saturating_add(btime, stat.start_ticks / hz);
}

std::string new_play_id() {
  static const bool ready = sodium_init() >= 0;  // thread-safe; 1 when already set up
  (void)ready;
  unsigned char bytes[16];
  ::randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  ::sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

RunRecord new_run_record(std::uint32_t pid, std::optional<std::uint32_t> session, std::string play_id) {
  RunRecord record{pid, {}, session, current_boot_id(), std::move(play_id), static_cast<std::uint32_t>(::getuid()),
                   current_pid_namespace()};
  // Without a boot id to tell boots apart, the start is kept as earlier launchers kept it. A /proc
  // of another pid namespace would give another process's start: none is kept then.
  const auto start = !proc_is_this_namespaces() ? std::nullopt
                     : record.boot_id           ? process_start_ticks(pid)
                                                : process_start_time(pid);
  record.members.push_back({pid, start.value_or(0)});
  if (record.boot_id) record.start_clock = std::string(kMachineStartClock);
  return record;
}

namespace {

// The game's folders as the table has them; none when it is not installed.
std::optional<client::GameDirs> installed_dirs(const EngineState& s, std::string_view slug) {
  const GameEntry* game = find_game(s, slug);
  if (!game || !game->installed) return std::nullopt;
  auto dirs = client::game_dirs(game->installed->path, slug);
  if (!dirs) return std::nullopt;
  return std::move(dirs).value();
}

// What the table asks of running.json.
struct RecordInLine {
  enum class Do { Nothing, Delete, Write, Moved } what = Do::Nothing;
  RunRecord record;  // the one to write
};

// write_running_record's body; `ended` is the record a watcher's game had when it ended, or none.
void bring_record_in_line(Engine& engine, std::string_view slug, const RunRecord* ended) {
  // The file is brought in line with the handle while this file's turn is held: a watcher's delete
  // and a new Play's write are then made in the order their table changes were, never crossed. The
  // state lock is held only to judge: the drive may not answer, and the window reads the table.
  for (;;) {
    const auto dirs = engine.read_state([&](const EngineState& s) { return installed_dirs(s, slug); });
    if (!dirs) return;
    const auto turn = engine.run_record_writers.take(dirs->state_dir);
    const RecordInLine judged = engine.read_state([&](const EngineState& s) -> RecordInLine {
      const auto now = installed_dirs(s, slug);
      if (!now) return {};
      // Installed elsewhere since: that file's turn is the one to hold.
      if (*now != *dirs) return {RecordInLine::Do::Moved, {}};
      const GameEntry* game = find_game(s, slug);
      // A game running elsewhere has its record written by the launcher it belongs to.
      if (game->running && game->running->elsewhere) return {};
      if (!game->running) {
        // Another launcher (another user's, or one in a container) may have judged the game ended
        // before this one's watcher did, and played it: the record it wrote names a game that runs.
        // Launchers elsewhere delete a record they proved stale the same way. An ended game's record
        // is deleted only under the file's flock; a later scan proves one left behind stale.
        return {ended ? RecordInLine::Do::Delete : RecordInLine::Do::Nothing, {}};
      }
      std::lock_guard record_lock(game->running->record_lock);
      return {RecordInLine::Do::Write, game->running->record};
    });
    switch (judged.what) {
      case RecordInLine::Do::Moved: continue;
      case RecordInLine::Do::Nothing: return;
      case RecordInLine::Do::Delete: (void)delete_run_record_if_still(dirs->state_dir, *ended); return;
      case RecordInLine::Do::Write: break;
    }
    // Written without the lock too, where it cannot be had: the game runs.
    const RunRecordLock file_lock(dirs->state_dir);
    // Not flushed: losing the record in a power cut only means the game is not found again. Readable
    // by everyone whatever this user's umask (077 on hardened systems): launchers of other users
    // sharing the library judge the game by it, and one that cannot read it starts a second copy and
    // writes its own record over this one. The state folder's mode still decides who reaches it.
    (void)client::write_atomic(dirs->state_dir / "running.json", run_record_json(judged.record),
                               {.mode = 0644, .flush = false});
    return;
  }
}

}  // namespace

void write_running_record(Engine& engine, std::string_view slug) {
  bring_record_in_line(engine, slug, nullptr);
}

void write_record_after_exit(Engine& engine, std::string_view slug, const RunRecord& ended) {
  bring_record_in_line(engine, slug, &ended);
}

}  // namespace playvane::engine
