#include "proc_files.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "file_text.h"
#include "playvane/core/unique_fd.h"

namespace playvane::engine {

namespace {

template <class T>
bool parse_number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string proc_dir(std::uint32_t pid) { return "/proc/" + std::to_string(pid); }

// Whether a NUL-separated environment block holds `entry` as one of its strings.
bool block_holds(std::string_view block, std::string_view entry) {
  while (!block.empty()) {
    const auto end = std::min(block.find('\0'), block.size());
    if (block.substr(0, end) == entry) return true;
    block.remove_prefix(std::min(end + 1, block.size()));
  }
  return false;
}

EnvironEntry environ_file_entry(const std::string& file, std::string_view entry) {
  auto bytes = read_file_bytes(file);
  if (!bytes) {
    // ESRCH: the process (or thread) has no memory any more, so it is ending.
    return bytes.error() == ESRCH ? EnvironEntry::Ended : EnvironEntry::Unreadable;
  }
  if (!bytes->has_value()) return EnvironEntry::Ended;
  if ((*bytes)->empty()) return EnvironEntry::Empty;
  return block_holds(**bytes, entry) ? EnvironEntry::Present : EnvironEntry::Absent;
}

// The numbers after a status line's label, tab-separated.
bool parse_numbers(std::string_view text, std::vector<std::uint32_t>& out) {
  out.clear();
  while (!text.empty()) {
    if (text.front() != '\t' && text.front() != ' ') return false;
    text.remove_prefix(1);
    const auto end = std::min(text.find_first_of("\t "), text.size());
    std::uint32_t value = 0;
    if (!parse_number(text.substr(0, end), value)) return false;
    out.push_back(value);
    text.remove_prefix(end);
  }
  return !out.empty();
}

// /proc/self/timens_offsets gives the offset as "boottime <seconds> <nanoseconds>", for the time
// namespace of this process's children: when theirs is not its own, its own is not known.
std::optional<std::int64_t> read_boot_clock_offset_ticks() {
  struct stat own {}, children {};
  if (::stat("/proc/self/ns/time", &own) != 0) {
    if (errno == ENOENT) return 0;
    return std::nullopt;
  }
  if (::stat("/proc/self/ns/time_for_children", &children) != 0 || own.st_ino != children.st_ino ||
      own.st_dev != children.st_dev) {
    return std::nullopt;
  }
  auto bytes = read_file_bytes("/proc/self/timens_offsets");
  if (!bytes || !bytes->has_value()) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0 || 1000000000 % hz != 0) return std::nullopt;
  const std::int64_t nanoseconds_per_tick = 1000000000 / hz;
  std::string_view text = **bytes;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const auto field = [&line]() {
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      const auto stop = std::min(line.find(' '), line.size());
      const std::string_view value = line.substr(0, stop);
      line.remove_prefix(stop);
      return value;
    };
    const std::string_view clock = field();
    // Named by the kernel; a clock id (CLOCK_BOOTTIME is 7) where it is written that way.
    if (clock != "boottime" && clock != "7") continue;
    std::int64_t seconds = 0, nanoseconds = 0;
    if (!parse_number(field(), seconds) || !parse_number(field(), nanoseconds)) return std::nullopt;
    if (seconds < -(std::int64_t{1} << 40) || seconds > (std::int64_t{1} << 40)) return std::nullopt;
    const std::int64_t total = seconds * 1000000000 + nanoseconds;
    if (total % nanoseconds_per_tick != 0) return std::nullopt;
    return total / nanoseconds_per_tick;
  }
  return 0;  // no boot-time line: nothing moved
}

// That offset in clock ticks: 0 on a kernel without time namespaces; none when it cannot be known
// (not a whole number of ticks, or not readable).
std::optional<std::int64_t> boot_clock_offset_ticks() {
  // A process never changes its time namespace once it has threads: read once.
  static const std::optional<std::int64_t> offset = read_boot_clock_offset_ticks();
  return offset;
}

}  // namespace

// The command name (field 2) may hold spaces and ')', so fields are counted after its last ')'.
std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto bytes = read_file_bytes(proc_dir(pid) + "/stat");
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
    bool ok = true;
    switch (field) {
      case 3:
        ok = value.size() == 1;
        if (ok) stat.state = value.front();
        break;
      case 4: ok = parse_number(value, stat.parent); break;
      case 5: ok = parse_number(value, stat.group); break;
      case 6: ok = parse_number(value, stat.session); break;
      case 20: ok = parse_number(value, stat.threads); break;
      case 22: ok = parse_number(value, stat.start_ticks); break;
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  return stat;
}

bool process_lives(const ProcStat& stat) {
  if (stat.state == 'X') return false;
  return stat.state != 'Z' || stat.threads > 1;
}

EnvironEntry read_environ_entry(std::uint32_t pid, const ProcStat& stat, std::string_view entry) {
  const std::string dir = proc_dir(pid);
  if (stat.state != 'Z') return environ_file_entry(dir + "/environ", entry);
  const auto tasks = folder_names(dir + "/task");
  if (!tasks) return EnvironEntry::Unreadable;
  for (const std::string& task : *tasks) {
    if (task == std::to_string(pid)) continue;  // the main thread, which has exited
    const auto found = environ_file_entry(dir + "/task/" + task + "/environ", entry);
    if (found != EnvironEntry::Ended) return found;  // a thread that ended meanwhile tells nothing
  }
  return EnvironEntry::Ended;
}

std::optional<GroupListing> list_group_processes(std::uint32_t group, std::string_view environ_entry) {
  const auto names = folder_names("/proc");
  if (!names) return std::nullopt;
  GroupListing listing;
  // /proc lists processes by pid, and the newest, such as a game handing over to a new process,
  // mostly have the highest: read first, they are read before they can end.
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    const std::string& name = *it;
    std::uint32_t pid = 0;
    if (!parse_number(std::string_view(name), pid) || pid == 0) continue;  // not a process
    // A process that ended since the listing has no file any more: it is simply not in the group.
    const auto stat = read_proc_stat(pid);
    if (!stat || stat->group != group) continue;
    if (process_lives(*stat)) {
      ListedProcess p{pid, *stat, std::nullopt};
      if (!environ_entry.empty()) p.environ_entry = read_environ_entry(pid, *stat, environ_entry);
      listing.live.push_back(std::move(p));
    } else {
      listing.ended = true;
    }
  }
  std::sort(listing.live.begin(), listing.live.end(),
            [](const ListedProcess& a, const ListedProcess& b) { return a.pid < b.pid; });
  return listing;
}

Result<std::optional<ProcStatus>, int> read_proc_status(std::uint32_t pid) {
  if (pid == 0) return std::optional<ProcStatus>();
  auto bytes = read_file_bytes(proc_dir(pid) + "/status");
  if (!bytes) {
    if (bytes.error() == ESRCH) return std::optional<ProcStatus>();  // exiting under the read
    return fail(bytes.error());
  }
  if (!bytes->has_value()) return std::optional<ProcStatus>();
  std::string_view text = **bytes;
  ProcStatus status;
  bool state = false, threads = false, pids = false, groups = false, sessions = false;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view label = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (label == "State") {
      const auto first = value.find_first_not_of("\t ");
      state = first != std::string_view::npos;
      if (state) status.state = value[first];
    } else if (label == "Threads") {
      const auto first = value.find_first_not_of("\t ");
      threads = first != std::string_view::npos && parse_number(value.substr(first), status.threads);
    } else if (label == "NSpid") {
      pids = parse_numbers(value, status.pids);
    } else if (label == "NSpgid") {
      groups = parse_numbers(value, status.groups);
    } else if (label == "NSsid") {
      sessions = parse_numbers(value, status.sessions);
    }
  }
  // A kernel without the NS lines (before 4.1) tells nothing of nesting.
  if (!state || !threads || !pids || !groups || !sessions) return fail(ENODATA);
  if (status.groups.size() != status.pids.size() || status.sessions.size() != status.pids.size()) return fail(ENODATA);
  return std::optional<ProcStatus>(std::move(status));
}

Result<std::optional<std::size_t>, int> pid_namespace_level(std::uint32_t pid, std::size_t innermost,
                                                            const PidNamespace& wanted) {
  if (pid == 0 || innermost == 0) return std::optional<std::size_t>();
  core::UniqueFd space(::open((proc_dir(pid) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
  if (!space.valid()) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<std::size_t>();
    return fail(errno);
  }
  for (std::size_t level = innermost;; --level) {
    struct stat st {};
    if (::fstat(space.get(), &st) != 0) return fail(errno);
    if (static_cast<std::uint64_t>(st.st_dev) == wanted.device && static_cast<std::uint64_t>(st.st_ino) == wanted.inode) {
      return std::optional<std::size_t>(level);
    }
    if (level == 1) return std::optional<std::size_t>();
    core::UniqueFd parent(::ioctl(space.get(), NS_GET_PARENT));
    if (!parent.valid()) return fail(errno);
    space = std::move(parent);
  }
}

std::optional<std::uint64_t> machine_start_ticks(const ProcStat& stat) {
  const auto offset = boot_clock_offset_ticks();
  if (!offset) return std::nullopt;
  // A process that started before this namespace's clock reads 0 (an offset below 0) shows a start
  // wrapped around 2^64 nanoseconds, later than now: no start can be told from it.
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::uint64_t now_ticks = static_cast<std::uint64_t>(now.tv_sec) * hz +
                                  static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000u;
  if (stat.start_ticks > now_ticks) return std::nullopt;
  const auto start = static_cast<std::int64_t>(stat.start_ticks) - *offset;
  if (start < 0) return std::nullopt;
  return static_cast<std::uint64_t>(start);
}

bool proc_is_this_namespaces() {
  char target[32];
  const ssize_t n = ::readlink("/proc/self", target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
  return std::string_view(target, static_cast<std::size_t>(n)) == std::to_string(::getpid());
}

}  // namespace playvane::engine
