// The engine's game jobs against the installer called directly: a generated build installed and
// then updated (a tenth of every file new) from the fake service on loopback, once through the
// installer functions as the job calls them, once through begin_job with the snapshot emitter
// running, in the same run. Prints both times, the engine's overhead as a ratio, and how many
// snapshot events the page would have received per second during each job.
//
//   engine_jobs_bench [SIZE]   build size with a K, M or G suffix (default 1G): 64 equal files,
//                              half incompressible, half text-like; the publisher's chunk sizes.
//
// The service runs in this process on its own threads; both paths share it, and its work is the
// same for both, so the ratio compares the engine's frame around the installer with nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "quiet_app.h"
#include "playvane/client/apply_staged.h"
#include "playvane/client/download_stage.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/remote_client.h"
#include "playvane/client/state_files.h"
#include "playvane/core/plan.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/testing/fake_service.h"

namespace fs = std::filesystem;
using namespace playvane;
namespace bench = playvane::bench;

namespace {

using bench::MiB;
using bench::seconds_since;

constexpr int kFiles = 64;

// Half the files incompressible, half made of a few random 4 KiB blocks repeated (compressible).
std::vector<testing::FileSpec> build_files_for(std::uint64_t total, bool updated) {
  const std::size_t size = total / kFiles;
  std::vector<testing::FileSpec> files;
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes;
    if (i % 2 == 0) {
      bytes = testing::random_bytes(size, 1000 + i);
    } else {
      const std::string block = testing::random_bytes(4096 * 4, 1000 + i);
      bytes.reserve(size);
      for (std::size_t at = 0; bytes.size() < size; at = (at * 7 + 4096) % block.size()) {
        bytes.append(block, at, std::min<std::size_t>(4096, size - bytes.size()));
      }
    }
    if (updated) {
      // A tenth of each file, in its middle, is new.
      const std::size_t len = size / 10;
      bytes.replace(size * 4 / 10, len, testing::random_bytes(len, 5000 + i));
    }
    files.push_back({"data/pack" + std::to_string(i / 16) + "/file" + std::to_string(i) + ".bin", std::move(bytes),
                     i == 0});
  }
  return files;
}

void publish_both(testing::FakeService& service, const std::string& version, bool updated, std::uint64_t total) {
  testing::PublishOptions options;
  options.sizes = core::kPublishChunkSizes;
  const auto files = build_files_for(total, updated);
  service.publish("direct", version, files, options);
  service.publish("engine", version, files, options);
}

// The installer's steps as the job runs them, without the engine.
void direct_job(const client::RemoteClient& rc, const client::GameDirs& dirs) {
  auto pointer = client::fetch_pointer_fresh(rc, "direct", "stable");
  if (!pointer) throw std::runtime_error(pointer.error().text());
  auto manifest = client::fetch_manifest(rc, *pointer);
  if (!manifest) throw std::runtime_error(manifest.error().text());
  auto lock = client::lock_game(dirs.state_dir);
  if (!lock) throw std::runtime_error(lock.error().text());
  auto installed = client::read_installed_manifest(dirs.state_dir);
  if (!installed) throw std::runtime_error(installed.error().text());
  core::UpdatePlan plan = core::plan_update(*installed, manifest->files);
  auto staged = client::download_and_stage(rc, dirs, *manifest, std::move(plan), std::nullopt, nullptr,
                                           client::CancelFlag{});
  if (!staged) throw std::runtime_error(staged.error().text());
  auto applied = client::apply_staged(dirs);
  if (!applied) throw std::runtime_error(applied.error().text());
}

// The shell as the engine sees it: counts `snapshot` events.
class CountingApp : public bench::QuietApp {
 public:
  using QuietApp::QuietApp;
  void emit(std::string_view, std::string_view) override { events.fetch_add(1); }
  std::atomic<std::uint64_t> events{0};
};

struct EngineRun {
  double seconds = 0;
  std::uint64_t events = 0;
};

EngineRun engine_job(const std::shared_ptr<engine::Engine>& e, CountingApp& app, engine::JobKind kind) {
  const std::uint64_t before = app.events.load();
  const auto t = std::chrono::steady_clock::now();
  if (auto begun = engine::begin_job(e, "engine", kind); !begun) throw std::runtime_error(begun.error());
  for (;;) {
    const auto state = e->read_state([](const engine::EngineState& s) {
      const engine::GameEntry* g = engine::find_game(s, "engine");
      return std::make_pair(g && g->job.has_value(), g && g->error ? *g->error : std::string());
    });
    if (!state.first) {
      if (!state.second.empty()) throw std::runtime_error(state.second);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {seconds_since(t), app.events.load() - before};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = bench::size_argument(argc, argv);
  const auto gen = std::chrono::steady_clock::now();
  testing::FakeService service;
  publish_both(service, "1", false, total);
  std::printf("engine_jobs_bench: %llu MiB build, %d files; service ready after %.1f s; load %s\n",
              static_cast<unsigned long long>(total / MiB), kFiles, seconds_since(gen), bench::load_average().c_str());

  const bench::ScratchDir scratch("pv-engine-jobs-bench");
  const fs::path engine_data = scratch.path() / "engine-data";
  fs::create_directories(engine_data);
  {
    std::ofstream settings(engine_data / "settings.json");
    settings << "{\"api_url\":\"" << service.url() << "\",\"libraries\":[\"" << (scratch.path() / "engine-lib").string()
             << "\"]}";
  }

  try {
    client::ClientOptions options;
    options.throttle_from_env = false;
    auto rc = client::RemoteClient::create(service.url(), options);
    if (!rc) throw std::runtime_error("client");
    const client::GameDirs dirs = *client::game_dirs(scratch.path() / "direct-lib", "direct");

    auto app = std::make_shared<CountingApp>(engine_data);
    engine::EngineOptions engine_options;
    engine_options.client.throttle_from_env = false;
    auto made = engine::new_engine(app, engine_options);
    if (!made) throw std::runtime_error(made.error());
    auto e = std::move(made).value();
    e->update_state([](engine::EngineState& s) {
      engine::GameEntry g;
      g.slug = g.name = "engine";
      g.channel = "stable";
      s.games.push_back(std::move(g));
    });

    auto row = [](const char* what, double direct, const EngineRun& run) {
      // The first event may be one already due when the job began: the rate counts the intervals.
      const double rate = run.events > 1 ? (run.events - 1) / run.seconds : 0.0;
      std::printf("%-8s: direct %7.2f s, engine %7.2f s, overhead ratio %.3f, %.1f snapshots/s (%llu events)\n",
                  what, direct, run.seconds, run.seconds / direct, rate, static_cast<unsigned long long>(run.events));
    };
    auto t = std::chrono::steady_clock::now();
    direct_job(**rc, dirs);
    const double direct_install = seconds_since(t);
    const EngineRun engine_install = engine_job(e, *app, engine::JobKind::Install);
    row("install", direct_install, engine_install);

    // The update runs the engine first, so that whatever the first run pays (the service's first
    // replies of the new chunks) does not count against the engine alone.
    publish_both(service, "2", true, total);
    const EngineRun engine_update = engine_job(e, *app, engine::JobKind::Update);
    t = std::chrono::steady_clock::now();
    direct_job(**rc, dirs);
    const double direct_update = seconds_since(t);
    row("update", direct_update, engine_update);
    e->shutdown();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "engine_jobs_bench: %s\n", ex.what());
    return 1;
  }
  return 0;
}
