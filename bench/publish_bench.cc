// Publish throughput: a generated build published to the fake service on loopback, end to end
// (scan, chunk, hash, ask, re-check, compress at level 12 with 16 uploads in flight, upload,
// create the version), against `zstd -12 -T0` and `casync make` over the same bytes in the same
// run.
//
// The data set is 60% incompressible (a few large files), 30% text-like (compresses 3 to 4
// times) and 10% small files, written just before the runs, so every tool reads it from the page
// cache. The fake service runs in this process and checks every frame it receives (decompress and
// BLAKE3), so it shares the CPU with the publisher; the figure is a lower bound.
//
//   publish_bench [SIZE]   SIZE in bytes, or with a K, M or G suffix (default 1G)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "playvane/publisher/publish.h"
#include "playvane/testing/fake_service.h"

namespace fs = std::filesystem;
using namespace playvane;
namespace bench = playvane::bench;

namespace {

double seconds_of(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) return -1;
  return bench::seconds_since(start);
}

double run_command(const std::string& command) {
  return seconds_of([&] { return std::system(command.c_str()) == 0; });
}

bool have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t target = bench::size_argument(argc, argv);
  bench::ScratchDir work("playvane-publish-bench");
  const fs::path build = work.path() / "build";
  std::printf("generating %.0f MiB in %s ...\n", static_cast<double>(target) / bench::MiB, build.c_str());
  const std::uint64_t bytes = bench::generate_build(build, target).bytes;
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("build: %.1f MB in %d small and 6 large files; %u hardware threads\n", mb, bench::kSmallFiles,
              std::thread::hardware_concurrency());

  // Publish.
  testing::FakeService service;
  const std::string token = service.add_account("bench@example.com", "Bench");
  auto client = publisher::PublisherClient::create(service.url(), token);
  if (!client.ok()) {
    std::fprintf(stderr, "client: %s\n", client.error().text().c_str());
    return 1;
  }
  client::CancelFlag cancel;
  publisher::PublishOutcome outcome;
  // When each stage began, to show where the time goes.
  const auto start = std::chrono::steady_clock::now();
  double counted_at = 0, committing_at = 0;
  auto since_start = [&] { return bench::seconds_since(start); };
  auto on_event = [&](const publisher::PublishEvent& e) {
    if (std::holds_alternative<publisher::event::Counted>(e)) counted_at = since_start();
    if (std::holds_alternative<publisher::event::Committing>(e)) committing_at = since_start();
  };
  const double publish_s = seconds_of([&] {
    auto r = publisher::publish_version(*client, build, "bench", "1.0", "stable", std::nullopt,
                                        publisher::kUploadConcurrency, publisher::kCompressionLevel, on_event,
                                        cancel);
    if (!r.ok()) {
      std::fprintf(stderr, "publish: %s\n", r.error().text().c_str());
      return false;
    }
    outcome = std::move(r).value();
    return true;
  });
  if (publish_s < 0) return 1;
  std::printf("publish   : %7.2f s  %8.1f MB/s  (%llu chunks, %.1f MB uploaded)\n", publish_s, mb / publish_s,
              static_cast<unsigned long long>(outcome.uploaded_chunks),
              static_cast<double>(outcome.uploaded_bytes) / 1e6);
  std::printf("  stages  : scan and queries %.2f s, compress and upload %.2f s, version %.2f s\n", counted_at,
              committing_at - counted_at, publish_s - committing_at);

  // The same bytes through zstd, one stream, all cores.
  const std::string files = "cd '" + build.string() + "' && find . -type f -print0 | sort -z | xargs -0 cat";
  const double zstd_s = have("zstd") ? run_command(files + " | zstd -12 -T0 -q -c > /dev/null") : -1;
  if (zstd_s > 0) {
    std::printf("zstd -12 -T0: %7.2f s  %8.1f MB/s  publish/zstd = %.2f\n", zstd_s, mb / zstd_s, zstd_s / publish_s);
  } else {
    std::printf("zstd -12 -T0: not run (zstd missing or failed)\n");
  }

  // casync with the publisher's chunk bounds and zstd.
  if (have("casync")) {
    const fs::path store = work.path() / "store";
    const std::string cmd = "casync make --store='" + store.string() + "' --chunk-size=262144:1048576:4194304 "
                            "--compression=zstd '" + (work.path() / "index.caidx").string() + "' '" +
                            build.string() + "' > /dev/null";
    const double casync_s = run_command(cmd);
    if (casync_s > 0) {
      std::printf("casync make : %7.2f s  %8.1f MB/s  publish/casync = %.2f\n", casync_s, mb / casync_s,
                  casync_s / publish_s);
    } else {
      std::printf("casync make : failed\n");
    }
  } else {
    std::printf("casync make : not run (casync is not installed)\n");
  }
  return 0;
}
