// The launcher's start with many installed games: one library holding N games (1,000 by default),
// each with install.json and a manifest.json of a few files, and a small folder under games/.
//
// Prints the medians over the rounds of:
//  - `engine start`: new_engine without its background tasks, which is the settings, the session,
//    the service client and the first library scan, all before the window can show a first
//    snapshot;
//  - `rescan`: rescan_libraries on the engine that is up, as refresh, uninstall and the library
//    commands call it.
// Each round builds a new engine on the same folders, so the file system's caches are warm after
// the first round: the figures are the launcher's own work, not the drive's.
//
// Usage: scan_bench [games (1000)] [rounds (9)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "quiet_app.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/core/manifest.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_scan.h"

namespace {

using namespace playvane;
using Clock = std::chrono::steady_clock;

core::Manifest small_manifest(const std::string& slug) {
  core::Manifest m;
  m.game = slug;
  m.version = "1.0.0";
  m.launch = "bin/run.sh";
  for (int f = 0; f < 4; ++f) {
    core::FileEntry e;
    e.path = f == 0 ? "bin/run.sh" : "data/pack" + std::to_string(f) + ".bin";
    e.executable = f == 0;
    e.hash = std::string(64, static_cast<char>('a' + f));
    core::ChunkRef r;
    r.hash = std::string(63, 'b') + static_cast<char>('0' + f);
    r.size = 4096;
    r.zsize = 2048;
    e.size = r.size;
    e.chunks.push_back(r);
    m.files.push_back(std::move(e));
  }
  return m;
}

void make_library(const std::filesystem::path& root, int games) {
  std::filesystem::create_directories(root);
  std::ofstream(root / "library.json") << engine::library_file_json({1, "0123456789abcdef"});
  for (int i = 0; i < games; ++i) {
    char slug[32];
    std::snprintf(slug, sizeof slug, "game-%04d", i);
    auto dirs = client::game_dirs(root, slug);
    if (!dirs) std::exit(1);
    std::filesystem::create_directories(dirs->state_dir);
    std::filesystem::create_directories(dirs->install_dir / "bin");
    std::ofstream(dirs->install_dir / "bin" / "run.sh") << "#!/bin/sh\n";
    if (!client::write_install_state(dirs->state_dir, slug, "stable", std::string("Game ") + slug) ||
        !client::write_installed_manifest(dirs->state_dir, small_manifest(slug))) {
      std::fprintf(stderr, "could not write the records of %s\n", slug);
      std::exit(1);
    }
  }
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int games = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (games < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: scan_bench [games] [rounds]\n");
    return 2;
  }
  bench::ScratchDir scratch("scan-bench");
  const auto data = scratch.path() / "data";
  make_library(data / "library", games);

  std::vector<double> starts, rescans;
  std::size_t listed = 0;
  for (int r = 0; r < rounds; ++r) {
    engine::EngineOptions options;
    options.start_tasks = false;
    const auto t0 = Clock::now();
    auto made = engine::new_engine(std::make_shared<bench::QuietApp>(data), options);
    const auto t1 = Clock::now();
    if (!made) {
      std::fprintf(stderr, "engine: %s\n", made.error().c_str());
      return 1;
    }
    auto eng = std::move(made).value();
    engine::rescan_libraries(eng);
    const auto t2 = Clock::now();
    listed = eng->read_state([](const engine::EngineState& s) { return s.games.size(); });
    starts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    rescans.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    eng->shutdown();
  }
  std::printf("scan_bench: %d installed games in one library, %d rounds, %zu listed\n", games, rounds, listed);
  std::printf("  engine start  median %.1f ms\n", median_ms(starts));
  std::printf("  rescan        median %.1f ms\n", median_ms(rescans));
  return listed == static_cast<std::size_t>(games) ? 0 : 1;
}
