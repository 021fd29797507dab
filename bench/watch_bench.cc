// What watching a running game costs the machine: the CPU time of the watcher's checks (one every
// 500 ms) as a share of one core, with 2,000 and 8,000 idle processes on the machine besides the
// game. The checks run back to back on a clock that moves 500 ms per check, over ten minutes of a
// game's time, so the share includes the listings of the whole /proc the watcher makes now and
// then. Two games: one whose recorded process runs on (`exec sleep` as its launch file), and the
// worst case, one whose recorded processes have all gone at every check (a game whose processes
// come and go quickly), which is listed at every hand-over pause.
//
// Usage: watch_bench   (as root, or with room for 8,000 more processes of the user)
#include <signal.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "playvane/engine/group_watch.h"
#include "playvane/engine/running_game.h"

extern char** environ;

namespace {

using namespace playvane::engine;

constexpr auto kInterval = std::chrono::milliseconds(500);
constexpr int kChecks = 1200;  // ten minutes of checks

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Idle processes: forked children that wait for a signal and die with the benchmark.
class IdleProcesses {
 public:
  ~IdleProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  bool add(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) return false;
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
    return true;
  }

 private:
  std::vector<pid_t> pids_;
};

// `sh -c script` as the leader of a new process group, as Play starts a game.
pid_t start_game(const char* script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::string sh = "/bin/sh", c = "-c", body = script;
  char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) != 0) pid = 0;
  posix_spawnattr_destroy(&attr);
  return pid;
}

std::size_t processes_on_machine() {
  std::size_t n = 0;
  if (auto* dir = ::opendir("/proc")) {
    while (auto* e = ::readdir(dir)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    ::closedir(dir);
  }
  return n;
}

// The watcher's share of one core over kChecks checks of `record`, and whether it kept the game.
void measure(const char* label, const RunRecord& record) {
  GroupWatch watch;
  auto now = std::chrono::steady_clock::now();
  bool ended = false;
  const double start = thread_cpu_seconds();
  for (int i = 0; i < kChecks && !ended; ++i, now += kInterval) ended = watch.check(record, now).ended;
  const double cpu = thread_cpu_seconds() - start;
  const double watched = std::chrono::duration<double>(kInterval).count() * kChecks;
  std::printf("  %-34s %8.4f ms per check  %7.3f %% of one core%s\n", label, cpu * 1000 / kChecks,
              100 * cpu / watched, ended ? "  (LET GO OF THE GAME)" : "");
}

}  // namespace

int main() {
  IdleProcesses idle;
  const pid_t steady = start_game("exec sleep 600");
  // A launch script that started the game and exited; reaped here, as the launcher reaps it.
  const pid_t handed_over = start_game("sleep 600 & exit 0");
  if (steady <= 0 || handed_over <= 0) return 1;
  ::waitpid(handed_over, nullptr, 0);
  const auto session = static_cast<std::uint32_t>(::getsid(0));
  const RunRecord steady_record = new_run_record(static_cast<std::uint32_t>(steady), session, new_play_id());
  RunRecord gone_record = steady_record;
  gone_record.group = static_cast<std::uint32_t>(handed_over);
  gone_record.members = {{gone_record.group, 1}};

  std::printf("Watching one running game, %d checks %lld ms apart:\n", kChecks,
              static_cast<long long>(kInterval.count()));
  for (const std::size_t target : {std::size_t{2000}, std::size_t{8000}}) {
    const std::size_t have = processes_on_machine();
    if (have < target && !idle.add(target - have)) {
      std::printf("could not start %zu idle processes\n", target - have);
      break;
    }
    std::printf("%zu processes on the machine\n", processes_on_machine());
    measure("recorded process runs on", steady_record);
    measure("recorded processes gone (worst)", gone_record);
  }
  ::kill(-steady, SIGKILL);
  ::kill(-handed_over, SIGKILL);
  ::waitpid(steady, nullptr, 0);
  return 0;
}
