#include "playvane/engine/running_game.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
                                 .required("members", &RunRecord::members)
                                 .optional("session", &RunRecord::session);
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

// What the launcher reads of /proc/<pid>/stat.
struct ProcStat {
  char state = 0;                // field 3: 'Z' for a zombie
  std::uint32_t group = 0;       // field 5, pgrp
  std::uint32_t session = 0;     // field 6
  std::uint64_t start_ticks = 0; // field 22, starttime: clock ticks since boot
};

template <class T>
bool parse_number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The command name (field 2) may hold spaces and ')', so fields are counted after its last ')'.
std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  auto bytes = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!bytes || !bytes->has_value()) return std::nullopt;
  const std::string_view text = **bytes;
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcStat stat;
  std::size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    if (pos >= text.size() || text[pos] != ' ') return std::nullopt;
    const std::size_t begin = pos + 1;
    pos = std::min(text.find_first_of(" \n", begin), text.size());
    const std::string_view value = text.substr(begin, pos - begin);
    if (field == 3) {
      if (value.size() != 1) return std::nullopt;
      stat.state = value.front();
    } else if (field == 5) {
      if (!parse_number(value, stat.group)) return std::nullopt;
    } else if (field == 6) {
      if (!parse_number(value, stat.session)) return std::nullopt;
    } else if (field == 22) {
      if (!parse_number(value, stat.start_ticks)) return std::nullopt;
    }
  }
  return stat;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The clock that turns start ticks into seconds since the epoch, read once per question.
struct StartClock {
  std::uint64_t btime = 0;
  std::uint64_t hz = 1;

  static std::optional<StartClock> read() {
    const auto btime = boot_time();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!btime || hz <= 0) return std::nullopt;
    return StartClock{*btime, static_cast<std::uint64_t>(hz)};
  }
  std::uint64_t start_of(const ProcStat& stat) const { return saturating_add(btime, stat.start_ticks / hz); }
};

bool is_zombie(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

// What /proc shows of a recorded member that still runs in `group` as the process recorded.
std::optional<ProcStat> live_member(const RunMember& member, std::uint32_t group, const StartClock& clock) {
  if (member.pid == 0 || member.start == 0) return std::nullopt;
  auto stat = read_proc_stat(member.pid);
  if (!stat || is_zombie(*stat) || stat->group != group || clock.start_of(*stat) != member.start) return std::nullopt;
  return stat;
}

}  // namespace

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

bool signallable_group(std::uint32_t group) {
  return group >= 2 && group <= pid_max();
}

bool group_alive(std::uint32_t group) {
  if (!signallable_group(group)) return false;
  return ::kill(-static_cast<pid_t>(group), 0) == 0;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  const auto clock = StartClock::read();
  if (!clock) return std::nullopt;
  return clock->start_of(*stat);
}

bool run_member_alive(const RunMember& member, std::uint32_t group) {
  const auto clock = StartClock::read();
  return clock && live_member(member, group, *clock).has_value();
}

namespace {

struct ListedProcess {
  RunMember member;
  std::uint32_t session = 0;
};

// The scan behind list_group_members, with the clock its caller read.
std::optional<std::vector<ListedProcess>> group_processes(std::uint32_t group, const StartClock& clock) {
  const auto names = folder_names("/proc");
  if (!names) return std::nullopt;
  std::vector<ListedProcess> found;
  for (const std::string& name : *names) {
    std::uint32_t pid = 0;
    if (!parse_number(std::string_view(name), pid) || pid == 0) continue;  // not a process
    // A process that ended since the listing has no file any more: it is simply not a member.
    const auto stat = read_proc_stat(pid);
    if (stat && stat->group == group && !is_zombie(*stat)) {
      found.push_back({{pid, clock.start_of(*stat)}, stat->session});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const ListedProcess& a, const ListedProcess& b) { return a.member.pid < b.member.pid; });
  return found;
}

// Every process of a group shares its session, and a group leader cannot call setsid: the game,
// started as a group leader in the launcher's session, never has a session of its group's number.
GroupOwner owner_by_session(std::uint32_t session, const RunRecord& record) {
  const bool games = record.session ? session == *record.session : session != record.group;
  return games ? GroupOwner::Game : GroupOwner::Another;
}

}  // namespace

std::optional<std::vector<RunMember>> list_group_members(std::uint32_t group) {
  const auto clock = StartClock::read();
  if (!clock) return std::nullopt;
  auto found = group_processes(group, *clock);
  if (!found) return std::nullopt;
  std::vector<RunMember> members;
  members.reserve(found->size());
  for (const auto& p : *found) members.push_back(p.member);
  return members;
}

GroupReading read_game_group(const RunRecord& record) {
  if (record.members.empty()) return {GroupOwner::Another, std::nullopt};
  const auto clock = StartClock::read();
  if (!clock) return {};
  const RunMember& first = record.members.front();
  const bool first_leads = first.pid == record.group;
  if (first_leads) {
    if (const auto leader = read_proc_stat(first.pid)) {
      // No new process gets the number of a group that still exists: a process of that number
      // with another start time came after the game's group had ended. (A start time of 0 is
      // one the launcher could not read.)
      if (first.start != 0 && clock->start_of(*leader) != first.start) return {GroupOwner::Another, std::nullopt};
      if (!is_zombie(*leader) && leader->group == record.group) {
        return {owner_by_session(leader->session, record), std::nullopt};
      }
    }
  }
  // The leader was looked at above.
  const auto further = record.members.begin() + (first_leads ? 1 : 0);
  for (auto m = further; m != record.members.end(); ++m) {
    if (const auto stat = live_member(*m, record.group, *clock)) {
      return {owner_by_session(stat->session, record), std::nullopt};
    }
  }
  const auto listed = group_processes(record.group, *clock);
  if (!listed) return {};
  if (listed->empty()) return {GroupOwner::Another, std::nullopt};
  if (owner_by_session(listed->front().session, record) != GroupOwner::Game) return {GroupOwner::Another, std::nullopt};
  // The started process stays first: it names the group (its pid is the group's id) and, with its
  // start time, the boot the record is from.
  std::vector<RunMember> members{first};
  for (const auto& p : *listed) {
    if (p.member.pid != first.pid) members.push_back(p.member);
  }
  return {GroupOwner::Game, std::move(members)};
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
