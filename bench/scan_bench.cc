// The launcher's start with many installed games: one library holding N games (1,000 by default),
// each with install.json and a manifest.json of a few files, and a small folder under games/.
//
// Prints the medians over the rounds of:
//  - `engine start`: new_engine without its background tasks, which is the settings, the session,
//    the service client and the first library scan, all before the window can show a first
//    snapshot;
//  - `first table`: that, and the first snapshot built and serialised as the page gets it; where
//    the launcher remembers the library's games (remembered-games.json), they are what it shows;
//  - `library read`: until no library's read is out, so the table holds what was read (looked at
//    after the first table, every 0.2 ms: at most that late);
//  - `rescan`: rescan_libraries on the engine that is up, as refresh, uninstall and the library
//    commands call it, returning, and until its read is in;
//  - `engine start, nothing remembered`: taking turns with the others, the same start with
//    remembered-games.json deleted first, as at the first start of a launcher that remembers.
// Each round builds a new engine on the same folders, so the file system's caches are warm after
// the first round: the figures are the launcher's own work, not the drive's.
//
// Then, where a drive can be mounted (run under testing/in_own_mount_namespace.sh, as root), the
// start with a second library that does not answer: M games (100 by default) on an exFAT drive
// whose FUSE driver is stopped (SIGSTOP) before each start, read once by an earlier start while it
// answered. Rounds take turns with the same start without that library (its own data folder, the
// same first library), and each gives the time to the first table: new_engine returning, and the
// first snapshot built and serialised. It also counts what that table lists of the stopped
// library's games, and times its read from the driver going on until it is merged. The driver goes on (SIGCONT) once the table is taken, and each engine ends only
// once every library's read is in: no thread is left waiting in the drive for the next round or at
// the end, and sync(2) elsewhere on the machine waits for it at most one start.
//
// Usage: scan_bench [games (1000)] [rounds (9)] [games on the stopped drive (100)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "quiet_app.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/core/manifest.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/settings.h"
#include "playvane/engine/snapshot.h"
#include "playvane/testing/image_drive.h"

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

void make_library(const std::filesystem::path& root, int games, const std::string& id = "0123456789abcdef",
                  const char* prefix = "game") {
  std::filesystem::create_directories(root);
  std::ofstream(root / "library.json") << engine::library_file_json({1, id});
  for (int i = 0; i < games; ++i) {
    char slug[32];
    std::snprintf(slug, sizeof slug, "%s-%04d", prefix, i);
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

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void write_settings(const std::filesystem::path& data, const std::vector<std::string>& libraries) {
  std::filesystem::create_directories(data);
  engine::Settings settings = engine::default_settings();
  settings.libraries = libraries;
  std::ofstream(data / "settings.json") << engine::settings_json(settings);
}

// Whether a library's read is still out after the scan returned; code that waits for every read
// before it returns has no such flag.
template <class Library>
bool still_reading(const Library& library) {
  if constexpr (requires { library.reading; }) {
    return library.reading;
  } else {
    return false;
  }
}

// Waits until no library's read is out (the table then holds what was read, not what was
// remembered) and, with `answering`, until every library answers: a late read merged. Only the
// library at `only` where one is named. False after a minute.
bool wait_until_read(const engine::Engine& eng, bool answering = false, const std::string& only = {}) {
  const auto out = [&] {
    return eng.read_state([&](const engine::EngineState& s) {
      return std::any_of(s.libraries.begin(), s.libraries.end(), [&](const auto& l) {
        return (only.empty() || l.path == only) && (still_reading(l) || (answering && !l.answering));
      });
    });
  };
  const auto give_up = Clock::now() + std::chrono::minutes(1);
  while (out()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// One start up to the first table, as the window gets it.
struct FirstTable {
  double engine_ms = 0;  // new_engine returning
  double table_ms = 0;   // and the first snapshot built and serialised
  double read_ms = 0;    // from `after_table` until the read of the library timed is in
  std::string json;
};

// `after_table` runs once the table is taken, and the read of `timed_library` is timed from then;
// the engine then ends only once every library's read is in, so that none is still read while the
// next round is timed.
FirstTable start_to_first_table(const std::filesystem::path& data, const std::function<void()>& after_table = {},
                                const std::string& timed_library = {}) {
  engine::EngineOptions options;
  options.start_tasks = false;
  FirstTable out;
  const auto t0 = Clock::now();
  auto made = engine::new_engine(std::make_shared<bench::QuietApp>(data), options);
  const auto t1 = Clock::now();
  if (!made) {
    std::fprintf(stderr, "engine: %s\n", made.error().c_str());
    std::exit(1);
  }
  auto eng = std::move(made).value();
  out.json = engine::serialize_snapshot(engine::build_snapshot(*eng));
  const auto t2 = Clock::now();
  out.engine_ms = ms_between(t0, t1);
  out.table_ms = ms_between(t0, t2);
  if (after_table) after_table();
  const auto t3 = Clock::now();
  if (!timed_library.empty() && wait_until_read(*eng, true, timed_library)) out.read_ms = ms_between(t3, Clock::now());
  if (!wait_until_read(*eng, true)) std::fprintf(stderr, "a library's read did not come in within a minute\n");
  eng->shutdown();
  return out;
}

// What a first table shows of the library at `path`.
struct Shown {
  std::size_t games = 0;       // every game listed
  std::size_t there = 0;       // listed in that library
  std::size_t remembered = 0;  // of those, shown from memory
  std::string status;          // the library's "answering" and "reading", as the page gets them
};

Shown shown_of(const std::string& json, const std::string& path) {
  Shown out;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return out;
  for (const auto& g : doc.value("games", nlohmann::json::array())) {
    ++out.games;
    if (g.value("library", "") != path) continue;
    ++out.there;
    if (g.value("remembered", false)) ++out.remembered;
  }
  for (const auto& l : doc.value("libraries", nlohmann::json::array())) {
    if (l.value("path", "") != path) continue;
    for (const char* key : {"answering", "reading"}) {
      out.status += std::string(out.status.empty() ? "" : ", ") + key + " " +
                    (l.contains(key) ? l[key].dump() : std::string("(not shown)"));
    }
  }
  return out;
}

// The start with a second library whose drive does not answer, against the same start without it.
// False where the figures could not be taken.
bool bench_stopped_library(const std::filesystem::path& scratch, const std::filesystem::path& near_library,
                           int far_games, int rounds) {
  namespace t = playvane::testing;
  if (const std::string why = t::why_no_mounts(); !why.empty()) {
    std::printf("stopped drive: skipped: %s\n", why.c_str());
    return true;
  }
  const auto far_path = scratch / "far";
  std::filesystem::create_directories(far_path);
  t::ImageDrive far(far_path, t::ImageDrive::Format::Exfat, 512ull << 20, t::ImageDrive::KernelCache::Off);
  if (!far.mounted()) {
    std::fprintf(stderr, "stopped drive: %s\n", far.error().c_str());
    return false;
  }
  make_library(far_path, far_games, "fedcba9876543210", "far");
  const auto alone = scratch / "data-alone";
  const auto with_far = scratch / "data-with-far";
  write_settings(alone, {near_library.string()});
  write_settings(with_far, {near_library.string(), far_path.string()});
  // An earlier start of each while every drive answers: the launcher remembers what it read.
  const Shown before = shown_of(start_to_first_table(with_far).json, far_path.string());
  start_to_first_table(alone);

  std::vector<double> alone_engine, alone_table, far_engine, far_table, far_read;
  std::string last_far;
  for (int r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (r % 2 == 0)) {
        const auto one = start_to_first_table(alone);
        alone_engine.push_back(one.engine_ms);
        alone_table.push_back(one.table_ms);
        continue;
      }
      auto stopped = far.stop_driver();
      if (!stopped.stopped()) {
        std::fprintf(stderr, "stopped drive: the exFAT driver did not stop\n");
        return false;
      }
      const auto two = start_to_first_table(with_far, [&] { stopped.resume(); }, far_path.string());
      far_engine.push_back(two.engine_ms);
      far_table.push_back(two.table_ms);
      far_read.push_back(two.read_ms);
      last_far = two.json;
    }
  }
  const Shown seen = shown_of(last_far, far_path.string());
  std::printf("stopped drive: a second library of %d games on exFAT (FUSE), driver stopped at each start, %d rounds\n",
              far_games, rounds);
  std::printf("  earlier start, every drive answering: %zu games listed, %zu in the second library\n",
              before.games, before.there);
  std::printf("  one library alone            new_engine median %.1f ms, first table median %.1f ms\n",
              median_ms(alone_engine), median_ms(alone_table));
  std::printf("  with the stopped library     new_engine median %.1f ms, first table median %.1f ms\n",
              median_ms(far_engine), median_ms(far_table));
  std::printf("  its read merged after the driver goes on: median %.1f ms\n", median_ms(far_read));
  std::printf("  its first table: %zu games listed, %zu of the stopped library's (%zu remembered); library: %s\n",
              seen.games, seen.there, seen.remembered, seen.status.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int games = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const int far_games = argc > 3 ? std::atoi(argv[3]) : 100;
  if (games < 1 || rounds < 1 || far_games < 1) {
    std::fprintf(stderr, "usage: scan_bench [games] [rounds] [games on the stopped drive]\n");
    return 2;
  }
  const std::string load_before = bench::load_average();
  bench::ScratchDir scratch("scan-bench");
  const auto data = scratch.path() / "data";
  make_library(data / "library", games);

  std::vector<double> starts, tables, reads, rescans, rescan_reads, forgotten;
  std::size_t listed = 0;
  Shown first;
  for (int r = 0; r < rounds; ++r) {
    // Taking turns with it, the same start with nothing remembered (the first start of a launcher
    // that remembers, or one whose file was lost): the scan then waits for the read, as it always did.
    const auto start_forgotten = [&] {
      std::filesystem::remove(data / "remembered-games.json");
      forgotten.push_back(start_to_first_table(data).engine_ms);
    };
    if (r % 2 == 1) start_forgotten();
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
    const std::string json = engine::serialize_snapshot(engine::build_snapshot(*eng));
    const auto t2 = Clock::now();
    wait_until_read(*eng);
    const auto t3 = Clock::now();
    engine::rescan_libraries(eng);
    const auto t4 = Clock::now();
    wait_until_read(*eng);
    const auto t5 = Clock::now();
    listed = eng->read_state([](const engine::EngineState& s) { return s.games.size(); });
    first = shown_of(json, (data / "library").string());
    starts.push_back(ms_between(t0, t1));
    tables.push_back(ms_between(t0, t2));
    reads.push_back(ms_between(t0, t3));
    rescans.push_back(ms_between(t3, t4));
    rescan_reads.push_back(ms_between(t3, t5));
    eng->shutdown();
    if (r % 2 == 0) start_forgotten();
  }
  std::printf("scan_bench: %d installed games in one library, %d rounds, %zu listed\n", games, rounds, listed);
  std::printf("  engine start  median %.1f ms\n", median_ms(starts));
  std::printf("  first table   median %.1f ms (the last: %zu games, %zu remembered)\n", median_ms(tables),
              first.there, first.remembered);
  std::printf("  library read  median %.1f ms (until no library is being read)\n", median_ms(reads));
  std::printf("  rescan        median %.1f ms, %.1f ms until read\n", median_ms(rescans), median_ms(rescan_reads));
  std::printf("  engine start, nothing remembered  median %.1f ms\n", median_ms(forgotten));
  const bool stopped = bench_stopped_library(scratch.path(), data / "library", far_games, rounds);
  std::printf("load average before %s, after %s\n", load_before.c_str(), bench::load_average().c_str());
  return listed == static_cast<std::size_t>(games) && stopped ? 0 : 1;
}
