// What the benchmarks of libraries on slow or silent drives share: libraries of installed games
// written straight to disk, the settings that list them, an engine started on them, and waits on
// what the table shows. Header-only, as bench_support.h.
//
// Threading: nothing here keeps shared state.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quiet_app.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/core/manifest.h"
#include "playvane/engine/drive_waits.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/settings.h"

namespace playvane::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A manifest of four small files, as an installed build records it.
inline core::Manifest installed_manifest(const std::string& slug, const std::string& version) {
  core::Manifest m;
  m.game = slug;
  m.version = version;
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

inline std::string numbered_slug(const std::string& prefix, int i) {
  char slug[64];
  std::snprintf(slug, sizeof slug, "%s-%04d", prefix.c_str(), i);
  return slug;
}

// The library's marker, made once.
inline void make_library_root(const std::filesystem::path& root, const std::string& id) {
  std::filesystem::create_directories(root);
  if (!std::filesystem::exists(root / "library.json")) {
    std::ofstream(root / "library.json") << engine::library_file_json({1, id});
  }
}

// A game installed at `version` (install.json, manifest.json and a small folder under games/), or,
// with no version, only claimed: what a first download stopped by a quit or a kill leaves.
inline void write_game(const std::filesystem::path& root, const std::string& slug,
                       const std::optional<std::string>& version) {
  auto dirs = client::game_dirs(root, slug);
  if (!dirs) std::exit(1);
  std::filesystem::create_directories(dirs->state_dir);
  // Named as the fake service lists a game published without a name, so that no refresh rewrites it.
  if (!client::write_install_state(dirs->state_dir, slug, "stable", slug)) {
    std::fprintf(stderr, "could not write the install record of %s\n", slug.c_str());
    std::exit(1);
  }
  if (!version) return;
  std::filesystem::create_directories(dirs->install_dir / "bin");
  std::ofstream(dirs->install_dir / "bin" / "run.sh") << "#!/bin/sh\n";
  if (!client::write_installed_manifest(dirs->state_dir, installed_manifest(slug, *version))) {
    std::fprintf(stderr, "could not write the manifest of %s\n", slug.c_str());
    std::exit(1);
  }
}

// A library holding `games` games "<prefix>-0000"... installed at `version`.
inline void make_library(const std::filesystem::path& root, const std::string& id, const std::string& prefix,
                         int games, const std::string& version = "1.0.0") {
  make_library_root(root, id);
  for (int i = 0; i < games; ++i) write_game(root, numbered_slug(prefix, i), version);
}

inline void write_settings(const std::filesystem::path& data, const std::vector<std::string>& libraries) {
  std::filesystem::create_directories(data);
  engine::Settings settings = engine::default_settings();
  settings.libraries = libraries;
  std::ofstream(data / "settings.json") << engine::settings_json(settings);
}

// An engine on the data folder without its background tasks: the start up to the first table.
inline std::shared_ptr<engine::Engine> start_engine(const std::filesystem::path& data,
                                                    engine::EngineOptions options = {}) {
  options.start_tasks = false;
  auto made = engine::new_engine(std::make_shared<QuietApp>(data), options);
  if (!made) {
    std::fprintf(stderr, "engine: %s\n", made.error().c_str());
    std::exit(1);
  }
  return std::move(made).value();
}

// What the table shows of the library at `path` now; none while it is not listed.
inline std::optional<engine::LibraryStatus> library_shown(const engine::Engine& eng, const std::string& path) {
  return eng.read_state([&](const engine::EngineState& s) -> std::optional<engine::LibraryStatus> {
    for (const auto& l : s.libraries) {
      if (l.path == path) return l;
    }
    return std::nullopt;
  });
}

// Waits until the library at `path` is read and answers (its late read merged), looking every
// 0.2 ms; false once `bound` has passed.
inline bool wait_until_in(const engine::Engine& eng, const std::string& path, Clock::duration bound) {
  const auto give_up = Clock::now() + bound;
  for (;;) {
    const auto shown = library_shown(eng, path);
    if (shown && !shown->reading && shown->answering) return true;
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Waits until no work is out on the library's drive: a read that a rescan asked for while another
// was out starts once that one ends, so that is waited for too. False past `give_up`: a thread is
// then still in the drive, and the engine must stay until the program ends.
inline bool drain_library(engine::Engine& eng, const std::string& path, Clock::time_point give_up) {
  using engine::DriveWaits;
  // The read that ended hands over to the next one on its own thread, right after its merge.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (;;) {
    const auto ticket = eng.drive_waits.start(path, [] {});
    const auto waited = DriveWaits::wait(ticket, give_up, DriveWaits::Clock::duration::max());
    if (waited != DriveWaits::Waited::Ended) return false;
    if (ticket.ours) return true;
  }
}

}  // namespace playvane::bench
