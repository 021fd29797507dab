// The snapshot's cost: build_snapshot (copying the state under the lock) and serialize_snapshot
// for 1, 100 and 1,000 games with realistic fields. The emitter sends at most 10 snapshots a
// second, so the figure times 10 is the share of one core the page's updates cost us.
//
// Usage: engine_bench
#include <cstdio>
#include <memory>
#include <string>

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
  std::printf("%8s %14s %14s %14s %10s %12s\n", "games", "build us", "serialize us", "total us",
              "bytes", "core at 10/s");
  for (std::size_t n : {1u, 100u, 1000u}) {
    engine->update_state([&](EngineState& s) {
      s.games.clear();
      for (std::size_t i = 0; i < n; ++i) s.games.push_back(make_game(i));
      sort_games_by_name(s.games);
    });
    const int reps = n >= 1000 ? 200 : 2000;
    std::size_t bytes = 0;
    double build_s = bench::best_of(5, [&] {
      for (int r = 0; r < reps; ++r) {
        Snapshot s = build_snapshot(*engine);
        bytes += s.games.size();
      }
    }) / reps;
    Snapshot snap = build_snapshot(*engine);
    std::string text;
    double ser_s = bench::best_of(5, [&] {
      for (int r = 0; r < reps; ++r) text = serialize_snapshot(snap);
    }) / reps;
    const double total_us = (build_s + ser_s) * 1e6;
    std::printf("%8zu %14.1f %14.1f %14.1f %10zu %11.3f%%\n", n, build_s * 1e6, ser_s * 1e6, total_us,
                text.size(), total_us * 10 / 1e6 * 100);
  }
  std::printf("load average after: %s\n", bench::load_average().c_str());
  engine->shutdown();
  return 0;
}
