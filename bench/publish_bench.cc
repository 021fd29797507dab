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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "playvane/publisher/publish.h"
#include "playvane/testing/fake_service.h"

namespace fs = std::filesystem;
using namespace playvane;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr int kSmallFiles = 2000;

std::uint64_t parse_size(const char* text) {
  char* end = nullptr;
  std::uint64_t n = std::strtoull(text, &end, 10);
  switch (end && *end ? *end : ' ') {
    case 'k': case 'K': n <<= 10; break;
    case 'm': case 'M': n <<= 20; break;
    case 'g': case 'G': n <<= 30; break;
    default: break;
  }
  return n;
}

// splitmix64.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

void write_random(const fs::path& path, std::uint64_t size, Rng& rng) {
  std::vector<std::uint64_t> block(MiB / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = rng.next();
    const std::uint64_t n = std::min<std::uint64_t>(left, MiB);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void write_compressible(const fs::path& path, std::uint64_t size, Rng& rng) {
  static const char* const words[] = {"mesh ", "texture ", "shader ", "level ", "audio ", "bank ", "0.5 ",
                                      "1.0 ", "vertex ", "normal ", "uv ", "{\"id\": ", "},\n", "player ",
                                      "spawn ", "light ", "bone ", "anim ", "frame ", "[0, 0, 1] "};
  std::string buffer;
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < size;) {
    buffer.clear();
    while (buffer.size() < MiB) {
      const std::uint64_t r = rng.next();
      buffer += words[r % std::size(words)];
      if ((r >> 32) % 16 == 0) buffer += std::to_string(r >> 40);
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - written, buffer.size());
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

struct TempDir {
  fs::path path;
  explicit TempDir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::uint64_t make_build(const fs::path& root, std::uint64_t total) {
  Rng rng{42};
  fs::create_directories(root / "data");
  fs::create_directories(root / "small");
  for (int i = 0; i < 3; ++i) write_random(root / "data" / ("large" + std::to_string(i) + ".pak"), total * 20 / 100, rng);
  for (int i = 0; i < 3; ++i) write_compressible(root / "data" / ("text" + std::to_string(i) + ".json"), total * 10 / 100, rng);
  const std::uint64_t small = total * 10 / 100 / kSmallFiles;
  for (int i = 0; i < kSmallFiles; ++i) {
    fs::path p = root / "small" / std::to_string(i % 20);
    p /= "f";
    p += std::to_string(i);
    fs::create_directories(p.parent_path());
    if (i % 2) write_random(p, small, rng);
    else write_compressible(p, small, rng);
  }
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += e.file_size();
  return bytes;
}

double seconds_of(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_command(const std::string& command) {
  return seconds_of([&] { return std::system(command.c_str()) == 0; });
}

bool have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t target = argc > 1 ? parse_size(argv[1]) : (1ull << 30);
  TempDir work("playvane-publish-bench");
  const fs::path build = work.path / "build";
  std::printf("generating %.0f MiB in %s ...\n", static_cast<double>(target) / MiB, build.c_str());
  const std::uint64_t bytes = make_build(build, target);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("build: %.1f MB in %d small and 6 large files; %u hardware threads\n", mb, kSmallFiles + 6,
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
  auto since_start = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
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
    const fs::path store = work.path / "store";
    const std::string cmd = "casync make --store='" + store.string() + "' --chunk-size=262144:1048576:4194304 "
                            "--compression=zstd '" + (work.path / "index.caidx").string() + "' '" +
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
