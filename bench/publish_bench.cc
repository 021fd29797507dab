// Publish throughput: a generated build published to the fake service on loopback, end to end
// (scan, chunk, hash, ask, re-check, compress at level 12 with 16 uploads in flight, upload,
// create the version), against `zstd -12 -T0` over the same bytes in the same run (the aim's
// anchor: publishing at least 1.3 times its speed), and `casync make` once as a peer.
//
// The data set is 60% incompressible (a few large files), 30% text-like (compresses 3 to 4
// times) and 10% small files, written just before the runs, so every tool reads it from the page
// cache. The fake service runs in this process and checks every frame it receives (decompress and
// BLAKE3), so it shares the CPU with the publisher; the figure is a lower bound.
//
// The machine may be shared: publish and zstd take turns for ROUNDS rounds (each round with a
// fresh service, the order swapped every round), and the medians and their ratio are printed
// with the load average. Each round also shows the kernel's count of connection attempts
// dropped from a full listen queue (system-wide): a dropped attempt waits a second for its
// retry, so a round that has any is not a figure of the publisher.
//
//   publish_bench [SIZE [ROUNDS]]   SIZE in bytes, or with a K, M or G suffix (default 1G);
//                                    ROUNDS (default 3)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

bool have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// TcpExt ListenOverflows from /proc/net/netstat: connection attempts the kernel dropped because
// a listen queue was full (all sockets of the machine); -1 when it cannot be read.
long long listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::stoll(value);
    }
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Published {
  double seconds = -1;
  double cpu = 0;  // this process, the fake service included
  double to_counted = 0, to_committing = 0;
  std::uint64_t chunks = 0, bytes = 0;
  long long overflows = 0;
};

// One publish of `build` to a fresh fake service.
Published publish_once(const fs::path& build) {
  Published p;
  testing::FakeService service;
  const std::string token = service.add_account("bench@example.com", "Bench");
  auto client = publisher::PublisherClient::create(service.url(), token);
  if (!client.ok()) {
    std::fprintf(stderr, "client: %s\n", client.error().text().c_str());
    return p;
  }
  client::CancelFlag cancel;
  const auto start = std::chrono::steady_clock::now();
  auto on_event = [&](const publisher::PublishEvent& e) {
    if (std::holds_alternative<publisher::event::Counted>(e)) p.to_counted = bench::seconds_since(start);
    if (std::holds_alternative<publisher::event::Committing>(e)) p.to_committing = bench::seconds_since(start);
  };
  const long long overflows_before = listen_overflows();
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  p.seconds = seconds_of([&] {
    auto r = publisher::publish_version(*client, build, "bench", "1.0", "stable", std::nullopt,
                                        publisher::kUploadConcurrency, publisher::kCompressionLevel, on_event,
                                        cancel);
    if (!r.ok()) {
      std::fprintf(stderr, "publish: %s\n", r.error().text().c_str());
      return false;
    }
    p.chunks = r->uploaded_chunks;
    p.bytes = r->uploaded_bytes;
    return true;
  });
  p.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  p.overflows = listen_overflows() - overflows_before;
  return p;
}

struct Timed {
  double seconds = -1;
  double cpu = 0;
};

Timed run_command(const std::string& command) {
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  Timed t;
  t.seconds = seconds_of([&] { return std::system(command.c_str()) == 0; });
  t.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t target = bench::size_argument(argc, argv);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  bench::ScratchDir work("playvane-publish-bench");
  const fs::path build = work.path() / "build";
  std::printf("generating %.0f MiB in %s ...\n", static_cast<double>(target) / bench::MiB, build.c_str());
  const std::uint64_t bytes = bench::generate_build(build, target).bytes;
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("build: %.1f MB in %d small and 6 large files; %u hardware threads; %d rounds\n", mb,
              bench::kSmallFiles, std::thread::hardware_concurrency(), rounds);
  std::printf("load average before: %s\n", bench::load_average().c_str());

  // The same bytes through zstd, one stream, all cores.
  const bool zstd_here = have("zstd");
  const std::string files = "cd '" + build.string() + "' && find . -type f -print0 | sort -z | xargs -0 cat";
  const std::string zstd_command = files + " | zstd -12 -T0 -q -c > /dev/null";

  std::vector<double> publish_s, zstd_s, ratios;
  std::uint64_t first_bytes = 0;
  bool same_bytes = true;
  for (int round = 1; round <= rounds; ++round) {
    Published p;
    Timed z;
    auto do_publish = [&] { p = publish_once(build); };
    auto do_zstd = [&] { z = zstd_here ? run_command(zstd_command) : Timed{}; };
    if (round % 2 == 1) {
      do_publish();
      do_zstd();
    } else {
      do_zstd();
      do_publish();
    }
    if (p.seconds < 0) return 1;
    if (round == 1) first_bytes = p.bytes;
    same_bytes = same_bytes && p.bytes == first_bytes;
    std::printf("round %d (%s first, load %s)\n", round, round % 2 == 1 ? "publish" : "zstd",
                bench::load_average().c_str());
    std::printf("  publish     : %7.2f s  %8.1f MB/s  cpu %6.1f s  (%llu chunks, %.1f MB uploaded; stages: scan and "
                "queries %.2f s, compress and upload %.2f s, version %.2f s)  listen overflows %lld\n",
                p.seconds, mb / p.seconds, p.cpu, static_cast<unsigned long long>(p.chunks),
                static_cast<double>(p.bytes) / 1e6, p.to_counted, p.to_committing - p.to_counted,
                p.seconds - p.to_committing, p.overflows);
    publish_s.push_back(p.seconds);
    if (z.seconds > 0) {
      std::printf("  zstd -12 -T0: %7.2f s  %8.1f MB/s  cpu %6.1f s   publish/zstd speed = %.2f\n", z.seconds,
                  mb / z.seconds, z.cpu, z.seconds / p.seconds);
      zstd_s.push_back(z.seconds);
      ratios.push_back(z.seconds / p.seconds);
    } else {
      std::printf("  zstd -12 -T0: not run (zstd missing or failed)\n");
    }
  }
  std::printf("medians over %d rounds: publish %.2f s (%.1f MB/s)", rounds, median(publish_s), mb / median(publish_s));
  if (!zstd_s.empty()) {
    std::printf(", zstd -12 -T0 %.2f s (%.1f MB/s); publish/zstd speed %.2f (median of the rounds' ratios %.2f; "
                "aim >= 1.3)",
                median(zstd_s), mb / median(zstd_s), median(zstd_s) / median(publish_s), median(ratios));
  }
  std::printf("\nuploaded bytes %s in every round (%.1f MB)\n", same_bytes ? "the same" : "DIFFERENT",
              static_cast<double>(first_bytes) / 1e6);

  // casync with the publisher's chunk bounds and zstd, once: a peer, not the aim's anchor.
  if (have("casync")) {
    const fs::path store = work.path() / "store";
    const std::string cmd = "casync make --store='" + store.string() + "' --chunk-size=262144:1048576:4194304 "
                            "--compression=zstd '" + (work.path() / "index.caidx").string() + "' '" +
                            build.string() + "' > /dev/null";
    const Timed casync = run_command(cmd);
    if (casync.seconds > 0) {
      std::printf("casync make : %7.2f s  %8.1f MB/s  cpu %6.1f s  (median publish/casync speed = %.2f)\n",
                  casync.seconds, mb / casync.seconds, casync.cpu, casync.seconds / median(publish_s));
    } else {
      std::printf("casync make : failed\n");
    }
  } else {
    std::printf("casync make : not run (casync is not installed)\n");
  }
  std::printf("load average after: %s\n", bench::load_average().c_str());
  return same_bytes ? 0 : 1;
}
