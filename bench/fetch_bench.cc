// Chunk fetching throughput: RemoteClient::download_chunk with 16 fetches in flight against the
// fake service on loopback, compared with the curl program fetching the same chunks in the same run
// (--parallel --parallel-max 16, one connection pool), so the ratio cancels out the server's cost.
//
//   fetch_bench [SIZE]     total stored bytes, with a K, M or G suffix (default 1G); chunks are
//                          4 MiB of incompressible data, each stored as one zstd frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "playvane/client/download_stage.h"
#include "playvane/client/remote_client.h"
#include "playvane/core/chunk_codec.h"
#include "playvane/core/hash.h"
#include "playvane/testing/fake_service.h"

namespace fs = std::filesystem;
using namespace playvane;
namespace bench = playvane::bench;

namespace {

using bench::MiB;
using bench::seconds_since;

// The installer's bound on fetches in flight per game job.
constexpr int kInFlight = static_cast<int>(client::kMaxChunkFetches);
constexpr int kRounds = 3;

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = bench::size_argument(argc, argv);
  const std::size_t count = std::max<std::uint64_t>(1, total / (4 * MiB));

  testing::FakeService service;
  testing::BuiltGame game;
  game.manifest.game = "bench";
  game.manifest.version = "1";
  std::vector<std::string> hashes;
  std::vector<std::uint64_t> zsizes;  // as the manifest gives them to the installer
  std::uint64_t stored = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string plain = testing::random_bytes(4 * MiB, i + 1);
    const std::string hash = core::blake3_hex(std::string_view(plain));
    auto frame = core::compress_chunk(
        {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, 1);
    stored += frame->size();
    game.frames.emplace(hash, std::string(frame->begin(), frame->end()));
    hashes.push_back(hash);
    zsizes.push_back(frame->size());
  }
  service.publish_built(game);
  game.frames.clear();

  client::ClientOptions options;
  options.launcher_version = "bench";
  options.throttle_from_env = false;
  auto client = client::RemoteClient::create(service.url(), options).value();

  auto fetch_with_client = [&] {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < kInFlight; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < hashes.size(); i = next++) {
          auto body = client::download_chunk(*client, hashes[i], std::nullopt, client::CancelFlag{}, zsizes[i]);
          if (!body.ok()) {
            failed = true;
            return;
          }
          bytes += body->size();
        }
      });
    }
    for (auto& t : workers) t.join();
    const double s = seconds_since(start);
    if (failed || bytes != stored) {
      std::fprintf(stderr, "fetch_bench: client fetch failed\n");
      std::exit(1);
    }
    return s;
  };

  const fs::path list = fs::temp_directory_path() / ("fetch_bench_" + std::to_string(::getpid()) + ".curl");
  {
    std::ofstream out(list);
    for (const auto& h : hashes) out << "url = \"" << service.url() << "/cdn/chunks/" << h << ".zst\"\noutput = \"/dev/null\"\n";
  }
  const std::string command = "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max " +
                              std::to_string(kInFlight) + " --config " + list.string();
  auto fetch_with_curl = [&] {
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double s = seconds_since(start);
    if (rc != 0) {
      std::fprintf(stderr, "fetch_bench: curl failed (%d)\n", rc);
      std::exit(1);
    }
    return s;
  };

  // One warm-up of each, then the best of kRounds alternating rounds.
  fetch_with_client();
  fetch_with_curl();
  double best_client = 1e9, best_curl = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    best_client = std::min(best_client, fetch_with_client());
    best_curl = std::min(best_curl, fetch_with_curl());
  }
  fs::remove(list);

  const double mb = static_cast<double>(stored) / 1e6;
  std::printf("chunks: %zu x 4 MiB, %.1f MB stored, %d in flight, best of %d rounds\n", hashes.size(), mb,
              kInFlight, kRounds);
  std::printf("RemoteClient::download_chunk: %8.1f MB/s (%.3f s)\n", mb / best_client, best_client);
  std::printf("curl --parallel-max %d:        %8.1f MB/s (%.3f s)\n", kInFlight, mb / best_curl, best_curl);
  std::printf("ratio client/curl:            %8.2f\n", best_curl / best_client);
  return 0;
}
