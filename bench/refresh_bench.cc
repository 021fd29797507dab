// A forced refresh against a large catalogue: the fake service on loopback holds N games (500 by
// default) with two branches each, and the engine knows none of them, so every selected branch's
// pointer is new and every manifest is fetched, checked and planned.
//
// Prints the wall time of the refresh, the requests it sent, the wall time of sending the same
// requests bare (no parsing, no planning: what the service and the loopback cost on their own),
// and the process's memory before, at its peak during the refresh and after it, next to the
// bytes of the manifests fetched. The service runs in this process, so its reply buffers count in
// the peak too.
//
// Usage: refresh_bench [games] [files per manifest] [chunks per file]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "quiet_app.h"
#include "playvane/client/remote_client.h"
#include "playvane/core/hash.h"
#include "playvane/core/manifest.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/refresh.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/game_builder.h"

namespace {

using namespace playvane;
using namespace playvane::engine;

using bench::QuietApp;

// A kilobyte figure of /proc/self/status ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// Starts a new peak measurement: VmHWM falls back to the current resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string hex_of(std::uint64_t a, std::uint64_t b) {
  core::Digest d{};
  for (int i = 0; i < 8; ++i) {
    d[i] = static_cast<std::uint8_t>(a >> (8 * i));
    d[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
    d[16 + i] = static_cast<std::uint8_t>((a * 31 + b) >> (8 * i));
    d[24 + i] = static_cast<std::uint8_t>((b * 131 + a) >> (8 * i));
  }
  return core::hex_digest(d);
}

// A valid manifest of `files` files of `chunks` chunks each (1 MiB, stored as 600 KB).
core::Manifest synthetic_manifest(const std::string& slug, const std::string& version, int files, int chunks,
                                  std::uint64_t seed) {
  core::Manifest m;
  m.game = slug;
  m.version = version;
  m.launch = "bin/game";
  for (int f = 0; f < files; ++f) {
    core::FileEntry e;
    e.path = f == 0 ? "bin/game" : "data/pack" + std::to_string(f) + ".bin";
    e.executable = f == 0;
    e.hash = hex_of(seed, 1'000'000 + f);
    for (int c = 0; c < chunks; ++c) {
      core::ChunkRef r;
      r.hash = hex_of(seed, f * 1000 + c);
      r.offset = e.size;
      r.size = 1 << 20;
      r.zsize = 600'000;
      e.size += r.size;
      e.chunks.push_back(std::move(r));
    }
    m.files.push_back(std::move(e));
  }
  return m;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const int games = argc > 1 ? std::atoi(argv[1]) : 500;
  const int files = argc > 2 ? std::atoi(argv[2]) : 100;
  const int chunks = argc > 3 ? std::atoi(argv[3]) : 4;
  if (games <= 0 || files <= 0 || chunks <= 0) {
    std::fprintf(stderr, "usage: refresh_bench [games] [files per manifest] [chunks per file]\n");
    return 2;
  }

  testing::FakeService service;
  std::uint64_t manifest_bytes = 0;  // of the branches a refresh fetches ("stable")
  for (int g = 0; g < games; ++g) {
    const std::string slug = "game-" + std::to_string(g);
    for (const char* branch : {"stable", "beta"}) {
      const std::string version = std::string(branch) == "stable" ? "1.0." + std::to_string(g) : "2.0." + std::to_string(g);
      const std::string json =
          core::manifest_to_json(synthetic_manifest(slug, version, files, chunks, g * 2 + (branch[0] == 'b')));
      if (std::string(branch) == "stable") manifest_bytes += json.size();
      service.set_raw_version(slug, branch, version, json, testing::sha256_hex(json));
    }
  }
  ::setenv("PLAYVANE_API", service.url().c_str(), 1);

  bench::ScratchDir scratch("refresh-bench");
  EngineOptions options;
  options.start_tasks = false;
  options.client.throttle_from_env = false;
  auto made = new_engine(std::make_shared<QuietApp>(scratch.path() / "data"), options);
  if (!made) {
    std::fprintf(stderr, "new_engine: %s\n", made.error().c_str());
    return 1;
  }
  auto engine = made.value();

  std::printf("load average before: %s\n", bench::load_average().c_str());
  std::printf("%d games x 2 branches, manifests of %d files x %d chunks (%.2f MB each, %.1f MB fetched in all)\n",
              games, files, chunks, mb(manifest_bytes / games), mb(manifest_bytes));

  // The same requests sent bare first: the service's and the loopback's own share. This also
  // warms the service's code paths.
  const auto rc = current_client(*engine);
  const double bare_s = bench::best_of(3, [&] {
    for (int g = 0; g < games; ++g) {
      const std::string slug = "game-" + std::to_string(g);
      (void)rc->send(rc->get(rc->api() + "/api/games/" + slug + "/channels/stable"));
      (void)rc->send(rc->get(rc->cdn_base() + "/manifests/" + slug + "/1.0." + std::to_string(g) + ".json"));
    }
    (void)rc->send(rc->get(rc->api() + "/api/games"));
  });

  // The same requests through the service client's readers (pointer record; manifest digest,
  // JSON and validation), without the engine: what the client library costs on top of the bare
  // requests.
  const double client_s = bench::best_of(3, [&] {
    for (int g = 0; g < games; ++g) {
      const std::string slug = "game-" + std::to_string(g);
      auto pointer = client::fetch_pointer_fresh(*rc, slug, "stable");
      if (pointer) (void)client::fetch_manifest(*rc, *pointer);
    }
    (void)client::fetch_games(*rc, std::nullopt);
  });

  service.clear_log();
  const std::uint64_t rss_before = status_kib("VmRSS");
  reset_peak();
  const auto start = std::chrono::steady_clock::now();
  run_refresh(engine, /*force=*/true);
  const double refresh_s = bench::seconds_since(start);
  const std::uint64_t peak = status_kib("VmHWM");
  const std::uint64_t rss_after = status_kib("VmRSS");

  const std::size_t requests = service.requests().size();

  // Two more runs on an emptied table (so every pointer is new again), for the best time.
  double best_s = refresh_s;
  for (int run = 0; run < 2; ++run) {
    engine->update_state([](EngineState& st) { st.games.clear(); });
    const auto again = std::chrono::steady_clock::now();
    run_refresh(engine, /*force=*/true);
    best_s = std::min(best_s, bench::seconds_since(again));
  }

  const auto s = engine->read_state([](const EngineState& st) { return st; });
  std::size_t planned = 0;
  for (const auto& g : s.games) planned += g.plan.has_value();
  if (s.server_error || planned != static_cast<std::size_t>(games)) {
    std::fprintf(stderr, "refresh failed: %s, %zu of %d planned\n", s.server_error.value_or("no error").c_str(),
                 planned, games);
    return 1;
  }

  std::printf("forced refresh: %.3f s wall the first time, best of 3 %.3f s; %zu requests, %zu games planned\n",
              refresh_s, best_s, requests, planned);
  std::printf("same requests bare: %.3f s; through the client's readers: %.3f s (best of 3 each)\n", bare_s,
              client_s);
  std::printf("launcher's share beyond the bare requests (best): %.3f s (client readers %.3f s, engine %.3f s)\n",
              best_s - bare_s, client_s - bare_s, best_s - client_s);
  std::printf("memory: %.1f MB before, peak %.1f MB (+%.1f MB), %.1f MB after (+%.1f MB); manifests fetched %.1f MB\n",
              rss_before / 1e3, peak / 1e3, (peak - rss_before) / 1e3, rss_after / 1e3,
              (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1e3, mb(manifest_bytes));
  std::printf("load average after: %s\n", bench::load_average().c_str());
  engine->shutdown();
  return 0;
}
