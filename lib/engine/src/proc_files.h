// What the launcher reads of /proc about processes: a process's stat line, whether it still runs,
// whether its environment carries a given entry, the processes of one group, a process's numbers
// in the pid namespaces it is nested in and which of them is a given one, its start on the
// machine's boot clock, and whether /proc is this pid namespace's at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "playvane/core/result.h"
#include "playvane/engine/running_game.h"

namespace playvane::engine {

// What the launcher reads of /proc/<pid>/stat.
struct ProcStat {
  char state = 0;                 // field 3: 'Z' for a zombie, or a process whose main thread exited
  std::uint32_t parent = 0;       // field 4, ppid
  std::uint32_t group = 0;        // field 5, pgrp
  std::uint32_t session = 0;      // field 6
  std::uint32_t threads = 0;      // field 20, num_threads
  std::uint64_t start_ticks = 0;  // field 22, starttime: clock ticks since boot, as this process's
                                  // time namespace has them (machine_start_ticks)
};

std::optional<ProcStat> read_proc_stat(std::uint32_t pid);

// A process lives while any of its threads does. Once its main thread has exited (pthread_exit),
// /proc shows the process as a zombie although its other threads run on; the thread count still
// holds them, and a zombie that has really ended counts only its main thread.
bool process_lives(const ProcStat& stat);

// Whether a process's environment holds `entry` ("NAME=value") exactly.
enum class EnvironEntry {
  Present,
  Absent,
  // Nothing read: an empty environment, or one not there for a moment (a process in the middle of
  // an exec, or exiting after it let go of its memory).
  Empty,
  Unreadable,  // not ours to read: the process made itself non-dumpable, or runs as another user
  Ended,       // the process ended meanwhile
};
// Reads /proc/<pid>/environ, or, for a process whose main thread has exited (whose own file then
// reads nothing), that of one of its live threads, which share it.
EnvironEntry read_environ_entry(std::uint32_t pid, const ProcStat& stat, std::string_view entry);

// A live process of a group as listed from /proc.
struct ListedProcess {
  std::uint32_t pid = 0;
  ProcStat stat;
  std::optional<EnvironEntry> environ_entry;  // when the listing looked for one
};
// A group's processes as /proc shows them at one listing.
struct GroupListing {
  std::vector<ListedProcess> live;  // by pid
  bool ended = false;               // an ended process (a zombie not reaped yet) is in the group
};
// Scans every /proc/<pid>/stat; none when /proc cannot be listed. Costly: one file read per
// process of the system. With an `environ_entry`, each live process of the group is asked for it
// right when it is found (read_environ_entry), so that a short-lived process is still there.
std::optional<GroupListing> list_group_processes(std::uint32_t group, std::string_view environ_entry = {});

// What /proc/<pid>/status tells of a process in every pid namespace it is nested in, from the one
// /proc was mounted for (first) to the process's own (last). Every user may read it.
struct ProcStatus {
  char state = 0;            // as in ProcStat
  std::uint32_t threads = 0;
  std::vector<std::uint32_t> pids;      // NSpid
  std::vector<std::uint32_t> groups;    // NSpgid: 0 where the group's leader is not visible
  std::vector<std::uint32_t> sessions;  // NSsid: 0 where the session's leader is not visible
};
// None when the process is gone; an errno value when its status cannot be read otherwise.
Result<std::optional<ProcStatus>, int> read_proc_status(std::uint32_t pid);

// The level, in the process's ProcStatus lists, of the pid namespace `wanted`: the process's own
// namespace is at `innermost`, and each parent (NS_GET_PARENT) one level further out, down to 1.
// None when the process is gone, or `wanted` is none of those; an errno value when the walk cannot
// be made (another user's process, to anyone but root).
Result<std::optional<std::size_t>, int> pid_namespace_level(std::uint32_t pid, std::size_t innermost,
                                                            const PidNamespace& wanted);

// A process's start as the machine's boot clock has it: the start ticks /proc shows, less the
// boot-time offset of this process's time namespace. /proc shows every start shifted by the
// reader's own time namespace (a sandbox or a checkpoint/restore tool may move its boot clock), so
// only starts taken back to the machine's clock compare between launchers. None when that offset
// cannot be known (not a whole number of clock ticks, or not readable), or the process started
// before this namespace's boot clock reads 0 (an offset below 0), whose start /proc shows wrapped.
std::optional<std::uint64_t> machine_start_ticks(const ProcStat& stat);

// Whether /proc shows this process's pid namespace: /proc/self names our own pid. A /proc mounted
// from another namespace (the host's, in a container) names other processes by the numbers we
// signal, so nothing read there may decide about a group.
bool proc_is_this_namespaces();

}  // namespace playvane::engine
