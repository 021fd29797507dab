#include "playvane/engine/running_game.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "playvane/client/atomic_write.h"
#include "playvane/client/game_dirs.h"
#include "playvane/engine/engine.h"
#include "file_text.h"

namespace playvane::json {

// A member is the list [pid, start], not an object.
template <>
struct Codec<engine::RunMember> {
  static bool read(Reader& r, engine::RunMember& v) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (!r.begin_array(kExpected)) return false;
    if (!r.next_element()) return r.fail("invalid length 0, expected a tuple of size 2");
    if (!Codec<std::uint32_t>::read(r, v.pid)) return false;
    if (!r.next_element()) return r.fail("invalid length 1, expected a tuple of size 2");
    if (!Codec<std::uint64_t>::read(r, v.start)) return false;
    if (r.next_element()) return r.fail("trailing characters");
    return !r.failed();
  }
  static void write(Writer& w, const engine::RunMember& v) {
    w.begin_array();
    w.unsigned_int(v.pid);
    w.unsigned_int(v.start);
    w.end_array();
  }
};

}  // namespace playvane::json

namespace playvane::engine {

const json::Record<RunRecord>& json_record(const RunRecord*) {
  static const auto record = json::Record<RunRecord>("RunRecord")
                                 .optional("group", &RunRecord::group)
                                 .required("members", &RunRecord::members);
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

// The unsigned field after the given label in /proc/stat ("btime 1700000000").
std::optional<std::uint64_t> boot_time() {
  auto bytes = read_file_bytes("/proc/stat");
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

// Field 22 (starttime, in clock ticks since boot) of /proc/<pid>/stat. The command name (field 2)
// may hold spaces and ')', so fields are counted after its last ')'.
std::optional<std::uint64_t> start_ticks(std::uint32_t pid) {
  auto bytes = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!bytes || !bytes->has_value()) return std::nullopt;
  const std::string& text = **bytes;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ")": field 3 (state) is the first; starttime is the 20th from there.
  std::size_t pos = close + 1;
  for (int field = 3; field < 22; ++field) {
    pos = text.find(' ', pos + 1);
    if (pos == std::string::npos) return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + pos + 1, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool signallable_group(std::uint32_t group) {
  return group >= 2 && group <= pid_max();
}

bool group_alive(std::uint32_t group) {
  if (!signallable_group(group)) return false;
  return ::kill(-static_cast<pid_t>(group), 0) == 0;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  const auto btime = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!btime || hz <= 0) return std::nullopt;
  return saturating_add(*btime, *ticks / static_cast<std::uint64_t>(hz));
}

void write_running_record(Engine& engine, std::string_view slug) {
  // The file is brought in line with the handle under the state lock: a watcher's delete and a
  // new Play's write are then made in the order their table changes were, never crossed.
  std::lock_guard state_lock(engine.state_lock);
  const GameEntry* game = find_game(engine.state, slug);
  if (!game || !game->installed) return;
  auto dirs = client::game_dirs(game->installed->path, slug);
  if (!dirs) return;
  std::optional<RunRecord> record;
  if (game->running) {
    std::lock_guard record_lock(game->running->record_lock);
    record = game->running->record;
  }
  const auto file = dirs->state_dir / "running.json";
  if (record) {
    // Not flushed: losing the record in a power cut only means the game is not found again.
    (void)client::write_atomic(file, run_record_json(*record), {.flush = false});
  } else {
    (void)client::remove_path(file);
  }
}

}  // namespace playvane::engine
