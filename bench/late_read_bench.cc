// How long the window can wait for the state lock while a library's late read comes in: a library
// of N games (1,000 by default) on a share that answers every call after D ms (10 by default: our
// slow FUSE drive, testing/src/slow_fuse.cc, the kernel keeping names and attributes for a second
// as a share mounted with its defaults does), beside a library on the system drive. The launcher
// remembers the share's games from an earlier start (made while the share answered at once), so
// each start shows them from memory and merges the share's read when it comes in.
//
// Two kinds of rounds, taking turns, each on a new engine:
//  - `late read alone`: the start, then nothing until the share's read is merged;
//  - `with an uninstall`: the start, then the uninstall of a game in the system drive's library,
//    which ends while the share's read is still out (the merge then has to tell whether that
//    uninstall deleted any of what the read found).
// A reader on another thread takes and releases the state lock every millisecond, as the window's
// thread does for get_snapshot, cancel and the command turns, from the start until every read of
// the share asked for in the round is in. Its longest wait is the longest hold of the lock by
// anything else, within a millisecond; waits over 100 ms (what the window may take for a command)
// and over a second are counted.
//
// Each round is bounded: a read not in within the bound is reported as such (the engine is then
// left to end with the program, its thread in the drive). A round waits for the read that the
// uninstall's rescan asks for once the start's read is in, so that no read of the share is out
// when the next round starts; the last round does not, and the program ends with that read out.
//
// Needs a mount: run under testing/in_own_mount_namespace.sh (as root); elsewhere it says it
// skipped.
//
// Usage: late_read_bench [games (1000)] [delay ms (10)] [rounds (1)] [bound s (600)] [kept|off]
//                        [both|alone|uninstall (both): the kinds of rounds]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "library_fixture.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/testing/slow_drive.h"

namespace {

using namespace playvane;
using bench::Clock;
using bench::ms_between;

// Takes and releases the state lock every millisecond on a thread of its own, as the window does,
// and keeps the longest wait.
class LockReader {
 public:
  explicit LockReader(const engine::Engine& eng) : eng_(eng), thread_([this] { run(); }) {}
  ~LockReader() { stop(); }
  LockReader(const LockReader&) = delete;
  LockReader& operator=(const LockReader&) = delete;

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  double longest_ms() const { return longest_ms_; }
  double longest_at_ms() const { return longest_at_ms_; }  // when that wait began, from the reader's start
  int over_100ms() const { return over_100ms_; }
  int over_1s() const { return over_1s_; }
  long reads() const { return reads_; }

 private:
  void run() {
    const auto began = Clock::now();
    while (running_) {
      const auto asked = Clock::now();
      (void)eng_.read_state([](const engine::EngineState& s) { return s.games.size(); });
      const double waited = ms_between(asked, Clock::now());
      ++reads_;
      if (waited > longest_ms_) {
        longest_ms_ = waited;
        longest_at_ms_ = ms_between(began, asked);
      }
      if (waited > 100) ++over_100ms_;
      if (waited > 1000) ++over_1s_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const engine::Engine& eng_;
  std::atomic<bool> running_{true};
  double longest_ms_ = 0;
  double longest_at_ms_ = 0;
  int over_100ms_ = 0;
  int over_1s_ = 0;
  long reads_ = 0;
  std::thread thread_;
};

struct Round {
  bool with_uninstall = false;
  bool late = false;             // the share was still being read when the first table was taken
  std::size_t remembered = 0;    // the share's games the first table showed from memory
  double start_ms = 0;           // new_engine returning
  double uninstall_ms = 0;       // the uninstall, sent after the start, returning
  bool uninstall_during_read = false;
  std::string uninstall_error;
  bool merged = false;           // the share's read came in within the bound
  double merged_ms = 0;          // from the start
  bool drained = false;          // and every read of it asked for meanwhile
  double drained_ms = 0;
  double longest_ms = 0;         // the reader's longest wait for the state lock
  double longest_at_ms = 0;
  int over_100ms = 0;
  int over_1s = 0;
  long reads = 0;
  std::size_t listed = 0;        // the share's games listed as read at the end
};

Round run_round(const std::filesystem::path& data, const std::string& share, const std::string& uninstall_slug,
                bool with_uninstall, std::chrono::seconds bound, bool last) {
  Round out;
  out.with_uninstall = with_uninstall;
  const auto t0 = Clock::now();
  auto eng = bench::start_engine(data);
  out.start_ms = ms_between(t0, Clock::now());
  const auto first = bench::library_shown(*eng, share);
  out.late = first && first->reading;
  out.remembered = eng->read_state([&](const engine::EngineState& s) {
    std::size_t n = 0;
    for (const auto& g : s.games) n += g.remembered && g.installed && g.installed->path == share;
    return n;
  });
  LockReader reader(*eng);
  if (with_uninstall) {
    const auto u0 = Clock::now();
    const auto done = engine::uninstall_game(eng, uninstall_slug, /*delete_extras=*/false);
    out.uninstall_ms = ms_between(u0, Clock::now());
    if (!done) out.uninstall_error = done.error();
    const auto after = bench::library_shown(*eng, share);
    out.uninstall_during_read = after && after->reading;
  }
  const auto give_up = t0 + bound;
  out.merged = bench::wait_until_in(*eng, share, give_up - Clock::now());
  out.merged_ms = ms_between(t0, Clock::now());
  if (out.merged && !last) {
    out.drained = bench::drain_library(*eng, share, give_up);
    out.drained_ms = ms_between(t0, Clock::now());
  }
  reader.stop();
  out.longest_ms = reader.longest_ms();
  out.longest_at_ms = reader.longest_at_ms();
  out.over_100ms = reader.over_100ms();
  out.over_1s = reader.over_1s();
  out.reads = reader.reads();
  out.listed = eng->read_state([&](const engine::EngineState& s) {
    std::size_t n = 0;
    for (const auto& g : s.games) n += !g.remembered && g.installed && g.installed->path == share;
    return n;
  });
  if (out.drained) {
    eng->shutdown();
  } else {
    // A thread is still in the drive: the engine stays until the program ends.
    new std::shared_ptr<engine::Engine>(std::move(eng));
  }
  return out;
}

void print_round(const Round& r, double bound_s) {
  std::printf("  %-20s start %.1f ms (share %s, %zu games from memory)", r.with_uninstall ? "with an uninstall" : "late read alone",
              r.start_ms, r.late ? "still being read" : "read within the start", r.remembered);
  if (r.with_uninstall) {
    if (!r.uninstall_error.empty()) {
      std::printf("; uninstall failed: %s", r.uninstall_error.c_str());
    } else {
      std::printf("; uninstall %.1f ms, %s", r.uninstall_ms,
                  r.uninstall_during_read ? "ended during the read" : "ended after the read (not what is measured)");
    }
  }
  std::printf("\n");
  if (!r.merged) {
    std::printf("    the share's read did not come in within %.0f s\n", bound_s);
  } else {
    std::printf("    share's read merged %.2f s after the start, %zu games listed as read", r.merged_ms / 1000, r.listed);
    if (r.drained) {
      std::printf("; every read of it in after %.2f s\n", r.drained_ms / 1000);
    } else {
      std::printf("; the last round: a later read of it not waited for\n");
    }
  }
  std::printf("    state lock: longest wait %.1f ms (%.2f s after the start of the reader), waits over 100 ms: %d, over 1 s: %d (%ld reads)\n",
              r.longest_ms, r.longest_at_ms / 1000, r.over_100ms, r.over_1s, r.reads);
}

// The whole run; its drives and scratch folder go when it returns.
int run(int argc, char** argv) {
  const int games = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  const int bound_s = argc > 4 ? std::atoi(argv[4]) : 600;
  const std::string cache = argc > 5 ? argv[5] : "kept";
  const std::string kinds = argc > 6 ? argv[6] : "both";
  if (games < 1 || delay_ms < 0 || rounds < 1 || bound_s < 1 || (cache != "kept" && cache != "off") ||
      (kinds != "both" && kinds != "alone" && kinds != "uninstall")) {
    std::fprintf(stderr, "usage: late_read_bench [games] [delay ms] [rounds] [bound s] [kept|off] [both|alone|uninstall]\n");
    return 2;
  }
  namespace t = playvane::testing;
  if (const std::string why = t::why_no_mounts(); !why.empty()) {
    std::printf("late_read_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string load_before = bench::load_average();
  bench::ScratchDir scratch("late-read-bench");
  const auto near = scratch.path() / "near";
  bench::make_library(near, "0123456789abcdef", "near", rounds);
  const auto share_root = scratch.path() / "share";
  std::filesystem::create_directories(share_root);
  const auto share_backing = std::filesystem::path(share_root.string() + ".backing") / "Playvane";
  bench::make_library(share_backing, "fedcba9876543210", "shared", games);
  const std::string share = (share_root / "Playvane").string();
  const auto data = scratch.path() / "data";
  bench::write_settings(data, {near.string(), share});
  const auto kernel_cache = cache == "kept" ? t::SlowDrive::KernelCache::Kept : t::SlowDrive::KernelCache::Off;
  const auto bound = std::chrono::seconds(bound_s);

  // An earlier start while the share answered at once: the launcher remembers its games.
  std::size_t remembered_listed = 0;
  {
    const t::SlowDrive quick(share_root, std::chrono::microseconds(0), kernel_cache);
    if (!quick.mounted()) {
      std::fprintf(stderr, "share: %s\n", quick.error().c_str());
      return 1;
    }
    engine::EngineOptions options;
    options.scan_wait = bound;
    auto eng = bench::start_engine(data, options);
    if (!bench::wait_until_in(*eng, share, bound)) {
      std::fprintf(stderr, "the share's first read did not come in within %d s\n", bound_s);
      return 1;
    }
    remembered_listed = eng->read_state([&](const engine::EngineState& s) {
      std::size_t n = 0;
      for (const auto& g : s.games) n += g.installed && g.installed->path == share;
      return n;
    });
    eng->shutdown();
  }

  const t::SlowDrive slow(share_root, std::chrono::milliseconds(delay_ms), kernel_cache);
  if (!slow.mounted()) {
    std::fprintf(stderr, "share: %s\n", slow.error().c_str());
    return 1;
  }
  std::printf("late_read_bench: %d games on a share answering every call after %d ms (kernel cache %s), "
              "%zu read by an earlier start; a library of %d on the system drive; %d rounds of %s, bound %d s\n",
              games, delay_ms, cache.c_str(), remembered_listed, rounds, rounds,
              kinds == "both" ? "each kind" : kinds == "alone" ? "the late read alone" : "the late read with an uninstall",
              bound_s);
  std::vector<double> alone_longest, with_longest, alone_merged, with_merged;
  bool ok = remembered_listed == static_cast<std::size_t>(games);
  const int turns = kinds == "both" ? 2 : 1;
  for (int r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < turns; ++turn) {
      const bool with_uninstall = kinds == "both" ? (turn == 0) == (r % 2 == 1) : kinds == "uninstall";
      const bool last = r + 1 == rounds && turn + 1 == turns;
      const Round round = run_round(data, share, bench::numbered_slug("near", r), with_uninstall, bound, last);
      print_round(round, bound_s);
      std::fflush(stdout);
      (with_uninstall ? with_longest : alone_longest).push_back(round.longest_ms);
      if (round.merged) (with_uninstall ? with_merged : alone_merged).push_back(round.merged_ms);
      ok = ok && round.merged && round.uninstall_error.empty();
      if (!round.drained && !last) {
        std::printf("  (stopped: a thread is still in the drive)\n");
        r = rounds;
        break;
      }
    }
  }
  const auto median_text = [](const std::vector<double>& v, double unit, const char* suffix) {
    if (v.empty()) return std::string("-");
    char text[48];
    std::snprintf(text, sizeof text, "%.2f %s", bench::median_of(v) / unit, suffix);
    return std::string(text);
  };
  std::printf("longest wait for the state lock, median of the rounds: late read alone %s, with an uninstall %s\n",
              median_text(alone_longest, 1, "ms").c_str(), median_text(with_longest, 1, "ms").c_str());
  std::printf("share's read merged after, median: late read alone %s, with an uninstall %s\n",
              median_text(alone_merged, 1000, "s").c_str(), median_text(with_merged, 1000, "s").c_str());
  std::printf("load average before %s, after %s\n", load_before.c_str(), bench::load_average().c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // A thread may be left in the drive (the last round's later read, ending in errors once the
  // drive went): the process ends without waiting for it.
  std::fflush(stdout);
  std::_Exit(status);
}
