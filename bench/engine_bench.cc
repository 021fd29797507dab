// The snapshot's cost for 1, 100, 1,000 and 10,000 games with realistic fields: build_snapshot
// plus serialize_snapshot when one game changed since the last build (a running job's progress,
// what the emitter meets ten times a second during a download) and when nothing changed, the time
// the state lock is held for the first, and beside them the anchor: the same document written
// from scratch (every game copied and written again, as every build did before games kept their
// text), and the floor: the document's bytes copied once. Each figure is the median of nine rounds
// of many builds.
//
// Usage: engine_bench
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "quiet_app.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/snapshot.h"

namespace {

using namespace playvane;
using namespace playvane::engine;

using bench::QuietApp;

GameEntry make_game(std::size_t i) {
  GameEntry g;
  g.slug = "game-" + std::to_string(i);
  g.name = (i % 3 == 0 ? "The " : "") + std::string("Game Number ") + std::to_string(i);
  g.channel = "main";
  g.visibility = i % 5 == 0 ? "unlisted" : "public";
  for (const char* b : {"main", "beta", "nightly"}) {
    client::ChannelInfo c;
    c.version = "1.2." + std::to_string(i);
    c.total_size = 5'000'000'000ull + i;
    c.published_at = "2026-12-01T10:00:00Z";
    c.access = std::string(b) == "nightly" ? "private" : "public";
    c.can_join = std::string(b) == "beta";
    g.channels[b] = c;
  }
  if (i % 2 == 0) {
    g.installed = LibraryRef{"/home/player/Games/Playvane Library", "0123456789abcdef"};
    g.installed_version = "1.2." + std::to_string(i);
    g.launch = "bin/game.x86_64";
    g.installed_size = 4'900'000'000ull + i;
  }
  client::ChannelPointer p;
  p.game = g.slug;
  p.channel = "main";
  p.version = "1.3." + std::to_string(i);
  p.total_size = 5'100'000'000ull;
  g.latest = p;
  g.plan = DownloadPlan{p.version, 123'456'789};
  if (i % 10 == 0) {
    Job j;
    j.kind = JobKind::Update;
    j.phase = "downloading";
    j.done_bytes = 1'000'000 * i;
    j.total_bytes = 123'456'789;
    j.rate = 48'123'456.789;
    g.job = j;
  }
  if (i % 17 == 0) g.error = "Can't reach the update server.";
  if (i % 13 == 0) g.notice = "Version 1.3 is ready. It installs when you close the game.";
  return g;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall-clock and this thread's CPU time, in seconds: on a machine busy with other work the wall
// clock also counts the time the thread waited for a core, the CPU time does not.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

// The medians over `rounds` of the mean time of `reps` calls.
Timing median_of(int rounds, int reps, const std::function<void()>& work) {
  std::vector<double> wall, cpu;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (int i = 0; i < reps; ++i) work();
    cpu.push_back((thread_cpu_seconds() - cpu_start) / reps);
    wall.push_back(bench::seconds_since(start) / reps);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// One build as build_snapshot makes it, with the time the state lock was held added to `held`.
Snapshot timed_build(Engine& engine, Timing& held) {
  std::lock_guard cache_lock(engine.snapshot_cache.lock);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  SnapshotDraft draft = engine.read_state(
      [&](const EngineState& state) { return draft_snapshot(state, engine.snapshot_cache.games); });
  held.cpu += thread_cpu_seconds() - cpu_start;
  held.wall += bench::seconds_since(start);
  return finish_snapshot(std::move(draft), engine.snapshot_cache.games);
}

}  // namespace

int main() {
  bench::ScratchDir scratch("engine-bench");
  auto app = std::make_shared<QuietApp>(scratch.path() / "data");
  EngineOptions options;
  options.start_tasks = false;
  auto made = new_engine(app, options);
  if (!made) {
    std::fprintf(stderr, "new_engine: %s\n", made.error().c_str());
    return 1;
  }
  auto engine = made.value();

  std::printf("load average before: %s\n", bench::load_average().c_str());
  std::printf("Each time: wall clock / this thread's CPU time, in us.\n");
  std::printf("%7s %10s %20s %18s %16s %18s %16s %9s %12s\n", "games", "bytes", "from scratch", "one changed",
              "lock held", "unchanged", "copy of bytes", "speed-up", "core at 10/s");
  constexpr int kRounds = 9;
  for (std::size_t n : {1u, 100u, 1000u, 10000u}) {
    engine->update_state([&](EngineState& s) {
      s.games.clear();
      for (std::size_t i = 0; i < n; ++i) s.games.push_back(make_game(i));
      sort_games_by_name(s.games);
    });
    const int reps = std::max<int>(5, static_cast<int>(200'000 / (n + 100)));
    std::string text;

    // The anchor: every game copied under the lock and written again.
    const Timing scratch_s = median_of(kRounds, reps, [&] {
      Snapshot s = engine->read_state([](const EngineState& state) { return snapshot_of(state); });
      s.version = launcher_version();
      text = serialize_snapshot(s);
    });
    const std::size_t bytes = text.size();

    // A job's progress moves between two builds: the middle game's, so the reuse is not helped
    // by the change being at either end.
    std::uint64_t tick = 0;
    Timing held;
    build_snapshot(*engine);
    const Timing changed_s = median_of(kRounds, reps, [&] {
      engine->update_state([&](EngineState& s) {
        GameEntry& g = s.games[s.games.size() / 2];
        if (!g.job) g.job = Job{};
        g.job->done_bytes = ++tick;
      });
      Snapshot s = timed_build(*engine, held);
      s.version = launcher_version();
      text = serialize_snapshot(s);
    });
    // The lock is timed inside every call of every round: its mean over all of them.
    const Timing held_s{held.wall / (kRounds * reps), held.cpu / (kRounds * reps)};

    const Timing unchanged_s = median_of(kRounds, reps, [&] {
      text = serialize_snapshot(build_snapshot(*engine));
    });
    Snapshot fresh = engine->read_state([](const EngineState& state) { return snapshot_of(state); });
    fresh.version = launcher_version();
    if (text != serialize_snapshot(fresh)) {
      std::fprintf(stderr, "%zu games: the built document differs from the one written from scratch\n", n);
      return 1;
    }

    // The floor for any way of making the document: its bytes copied once into a new string.
    // Past the caches (6.8 MB at 10,000 games) this alone grows faster than the games do.
    const std::string document = text;
    const Timing copy_s = median_of(kRounds, reps, [&] {
      std::string copy(document.data(), document.size());
      asm volatile("" : : "r"(copy.data()) : "memory");
    });

    auto us = [](const Timing& t) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.1f / %.1f", t.wall * 1e6, t.cpu * 1e6);
      return std::string(buf);
    };
    std::printf("%7zu %10zu %20s %18s %16s %18s %16s %8.1fx %11.3f%%\n", n, bytes, us(scratch_s).c_str(),
                us(changed_s).c_str(), us(held_s).c_str(), us(unchanged_s).c_str(), us(copy_s).c_str(),
                scratch_s.cpu / changed_s.cpu,
                changed_s.cpu * 10 * 100);
  }
  std::printf("load average after: %s\n", bench::load_average().c_str());
  engine->shutdown();
  return 0;
}
