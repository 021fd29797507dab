// The installer end to end: a generated build installed from the fake service on loopback (fresh,
// then an update that changes a tenth of every file), then the installed build verified and
// compared with b3sum over the same files in the same run. Then builds of many small files
// (20,000 and 80,000 files of 200 bytes, 100 to a folder): install, an update that only flips every file's
// executable flag, and verification, whose times must grow linearly with the file count.
//
//   install_bench [SIZE]   build size with a K, M or G suffix (default 1G): 64 equal files,
//                          half incompressible, half text-like; chunks cut at the publisher's sizes.
//
// Then a game-like build of half the build size (512 MiB by default) in about 1,200 files, mostly
// compressible (text, scripts, padded banks, quantised floats beside incompressible archives;
// stored in about two thirds of its size): fresh installs, each beside `cp -r` + `sync`.
//
// PLAYVANE_BENCH_ROUNDS=N sets the rounds of every timed step (default: 5 fresh installs, 3 of
// each small-file step); PLAYVANE_INSTALL_BENCH_ONLY=large, =small or =game runs one of them alone,
// e.g. under a profiler.
//
// The service runs in a child process (this program with --serve), so the peak memory printed
// (getrusage ru_maxrss) is the installer's own. Installs write through the page cache and flush
// every rebuilt file as the launcher does; verification reads files that are in the page cache.
// The scratch folder is made under TMPDIR (default /tmp): pointing it at another file system
// measures that one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "playvane/client/apply_staged.h"
#include "playvane/client/download_stage.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/remote_client.h"
#include "playvane/client/state_files.h"
#include "playvane/client/verify.h"
#include "playvane/core/plan.h"
#include "playvane/testing/fake_service.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace playvane;
namespace bench = playvane::bench;

namespace {

using bench::MiB;
using bench::seconds_since;

constexpr int kFiles = 64;

// Words from a small vocabulary: compresses about like game text and scripts.
std::string text_bytes(std::size_t n, std::uint64_t seed) {
  static const char* kWords[] = {"level ", "enemy ", "spawn ", "texture ", "0.5 ", "true ", "{\n", "}\n",
                                 "name=", "door ", "light ", "sound ", "path/to/asset ", "12 ", "-3.25 ", "\n"};
  std::string out;
  out.reserve(n + 32);
  std::uint64_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += kWords[x % 16];
  }
  out.resize(n);
  return out;
}

std::vector<testing::FileSpec> build_files_for(std::uint64_t total, bool updated) {
  const std::size_t size = total / kFiles;
  std::vector<testing::FileSpec> files;
  for (int i = 0; i < kFiles; ++i) {
    const bool text = i % 2 == 1;
    std::string bytes = text ? text_bytes(size, 1000 + i) : testing::random_bytes(size, 1000 + i);
    if (updated) {
      // A tenth of each file, in its middle, is new.
      const std::size_t len = size / 10;
      const std::size_t at = size * 4 / 10;
      const std::string fresh = text ? text_bytes(len, 5000 + i) : testing::random_bytes(len, 5000 + i);
      bytes.replace(at, len, fresh);
    }
    files.push_back({"data/pack" + std::to_string(i / 16) + "/file" + std::to_string(i) + ".bin", std::move(bytes),
                     i == 0});
  }
  return files;
}

// Script-like lines: keywords, names and numbers, a little less regular than text_bytes.
std::string script_bytes(std::size_t n, std::uint64_t seed) {
  static const char* kTokens[] = {"local ", "function ", "end\n", "if ", "then ", "return ", "self.", "health",
                                  " = ", "(", ")", ", ", "\n  ", "spawn_enemy", "\"door_", "\"", "nil", "~= "};
  std::string out;
  out.reserve(n + 32);
  bench::Rng rng{seed};
  while (out.size() < n) {
    const std::uint64_t r = rng.next();
    out += kTokens[r % std::size(kTokens)];
    if ((r >> 8) % 5 == 0) out += std::to_string((r >> 16) % 100000);
  }
  out.resize(n);
  return out;
}

// Records of incompressible payload (encoded sound, say) of 2 to 32 KiB, each padded with zeros
// to the next 4 KiB: a sound or texture bank.
std::string bank_bytes(std::size_t n, std::uint64_t seed) {
  std::string out;
  out.reserve(n + (40u << 10));
  bench::Rng rng{seed};
  while (out.size() < n) {
    const std::size_t payload = 2048 + rng.next() % (30u << 10);
    for (std::size_t i = 0; i < payload; i += 8) {
      const std::uint64_t r = rng.next();
      out.append(reinterpret_cast<const char*>(&r), std::min<std::size_t>(8, payload - i));
    }
    out.resize((out.size() + 4095) / 4096 * 4096, '\0');
  }
  out.resize(n);
  return out;
}

// Float32 triples on a slow random walk, quantised to 1/1024: meshes and animation curves.
std::string float_bytes(std::size_t n, std::uint64_t seed) {
  std::string out;
  out.reserve(n + 16);
  bench::Rng rng{seed};
  float at[3] = {0, 0, 0};
  while (out.size() < n) {
    for (float& v : at) {
      v += static_cast<float>(static_cast<std::int64_t>(rng.next() % 513) - 256) / 1024.0f;
      const float q = std::round(v * 1024.0f) / 1024.0f;
      out.append(reinterpret_cast<const char*>(&q), sizeof q);
    }
  }
  out.resize(n);
  return out;
}

// A build shaped like a game's: about 1,200 files of `total` bytes in all, which zstd stores in
// about two thirds of that. Each kind has a share of the bytes, spread over its files with sizes
// from a few KiB to a few MiB (the archives larger).
std::vector<testing::FileSpec> game_files_for(std::uint64_t total) {
  struct Kind {
    const char* folder;
    const char* suffix;
    int files;
    double share;
    std::string (*make)(std::size_t, std::uint64_t);
  };
  const Kind kinds[] = {
      {"archives", ".pak", 12, 0.28, [](std::size_t n, std::uint64_t seed) { return testing::random_bytes(n, seed); }},
      {"banks", ".bank", 120, 0.20, bank_bytes},
      {"meshes", ".mesh", 260, 0.20, float_bytes},
      {"text", ".txt", 400, 0.19, text_bytes},
      {"scripts", ".lua", 408, 0.13, script_bytes},
  };
  std::vector<testing::FileSpec> files;
  bench::Rng rng{7};
  std::uint64_t seed = 100;
  for (const Kind& kind : kinds) {
    // Sizes spread over two orders of magnitude, then scaled to the kind's share.
    std::vector<double> weights(kind.files);
    double sum = 0;
    for (double& w : weights) sum += (w = std::exp(static_cast<double>(rng.next() % 4600) / 1000.0));
    const double bytes = static_cast<double>(total) * kind.share;
    for (int i = 0; i < kind.files; ++i) {
      const auto size = static_cast<std::size_t>(bytes * weights[i] / sum) + 1;
      files.push_back({std::string(kind.folder) + "/" + std::to_string(i % 10) + "/f" + std::to_string(i) + kind.suffix,
                       kind.make(size, ++seed), false});
    }
  }
  files.push_back({"bin/game", testing::random_bytes(1 << 20, ++seed), true});
  return files;
}

// Many files of 200 bytes, 100 to a folder (80,000 files in 800 folders, the shape of a build
// that was measured against its copy); 64 distinct contents, so that the figures measure the
// per-file work rather than fetching. Version 2 differs only in the executable flags.
constexpr std::size_t kSmallFilesPerFolder = 100;

std::vector<testing::FileSpec> small_files_for(std::size_t count, bool executable) {
  std::vector<testing::FileSpec> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back({"d" + std::to_string(i / kSmallFilesPerFolder) + "/f" + std::to_string(i) + ".txt",
                     text_bytes(200, i % 64), executable});
  }
  return files;
}

// The child: serves v1, publishes v2 when told to ("v2"), publishes the many-files game "many<N>"
// at a version when told to ("many N VERSION"; even versions are executable), publishes the
// game-like build "game" of half the build size when told to ("game"), exits at end of input.
int serve(std::uint64_t total) {
  testing::FakeService service;
  testing::PublishOptions options;
  options.sizes = core::kPublishChunkSizes;
  service.publish("bench", "1", build_files_for(total, false), options);
  std::cout << service.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "v2") {
      service.publish("bench", "2", build_files_for(total, true), options);
      std::cout << "ok" << std::endl;
    } else if (line.starts_with("many ")) {
      const std::size_t count = std::strtoull(line.c_str() + 5, nullptr, 10);
      const std::string version = line.substr(line.rfind(' ') + 1);
      const bool executable = std::strtoull(version.c_str(), nullptr, 10) % 2 == 0;
      service.publish("many" + std::to_string(count), version, small_files_for(count, executable), options);
      std::cout << "ok" << std::endl;
    } else if (line == "game") {
      service.publish("game", "1", game_files_for(total / 2), options);
      std::cout << "ok" << std::endl;
    }
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

Child start_service(const char* self, std::uint64_t total) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string size = std::to_string(total);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--serve"), const_cast<char*>(size.c_str()), nullptr};
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  c.to = ::fdopen(in[1], "w");
  c.from = ::fdopen(out[0], "r");
  return c;
}

std::string read_line(FILE* f) {
  char buf[256] = {};
  if (std::fgets(buf, sizeof buf, f) == nullptr) return {};
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

long peak_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// With PLAYVANE_INSTALL_BENCH_STEPS set, each install prints the time of its steps: where a
// figure that grows too fast spends its time.
class StepTimes {
 public:
  void mark(const char* step) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    line_ += std::string(line_.empty() ? "  steps:" : ",") + " " + step + " " +
             std::to_string(std::chrono::duration<double>(now - last_).count()).substr(0, 5) + " s";
    last_ = now;
  }
  void print() const {
    if (on_) std::fprintf(stderr, "%s\n", line_.c_str());
  }

 private:
  bool on_ = std::getenv("PLAYVANE_INSTALL_BENCH_STEPS") != nullptr;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string line_;
};

struct Installed {
  core::Manifest manifest;
  std::uint64_t fetched_bytes = 0;
  std::uint64_t rebuilt_bytes = 0;
};

// One install or update as the game job runs it.
Installed install(const client::RemoteClient& rc, const client::GameDirs& dirs, const std::string& slug = "bench") {
  StepTimes steps;
  auto pointer = client::fetch_pointer_fresh(rc, slug, "stable");
  if (!pointer) throw std::runtime_error(pointer.error().text());
  auto manifest = client::fetch_manifest(rc, *pointer);
  if (!manifest) throw std::runtime_error(manifest.error().text());
  steps.mark("manifest");
  auto lock = client::lock_game(dirs.state_dir);
  if (!lock) throw std::runtime_error(lock.error().text());
  auto installed = client::read_installed_manifest(dirs.state_dir);
  if (!installed) throw std::runtime_error(installed.error().text());
  core::UpdatePlan plan = core::plan_update(*installed, manifest->files);
  steps.mark("plan");
  Installed out;
  for (const auto& d : plan.download) out.fetched_bytes += d.zsize;
  for (const auto& f : plan.files) out.rebuilt_bytes += f.size;
  auto staged = client::download_and_stage(rc, dirs, *manifest, std::move(plan), std::nullopt, nullptr,
                                           client::CancelFlag{});
  if (!staged) throw std::runtime_error(staged.error().text());
  steps.mark("download_and_stage");
  auto applied = client::apply_staged(dirs);
  if (!applied) throw std::runtime_error(applied.error().text());
  steps.mark("apply_staged");
  steps.print();
  out.manifest = std::move(*manifest);
  return out;
}

double run_b3sum(const std::vector<std::string>& paths) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("b3sum"));
  for (const auto& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "b3sum", &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds_since(t) : -1;
}

bool ask(const Child& service, const std::string& command) {
  std::fprintf(service.to, "%s\n", command.c_str());
  std::fflush(service.to);
  return read_line(service.from) == "ok";
}

// `cp -r` of an installed folder to a new one, then `sync`: the same bytes written once on the
// same disk, the anchor of every install figure. The copy reads from the page cache, as the
// installer's fetch reads from loopback.
double copy_and_sync(const fs::path& from, const fs::path& to) {
  ::sync();  // what earlier steps left dirty is not the anchor's to write
  const auto t = std::chrono::steady_clock::now();
  const std::string command = "cp -r '" + from.native() + "' '" + to.native() + "' && sync";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cp -r failed");
  const double s = seconds_since(t);
  std::error_code ignored;
  fs::remove_all(to, ignored);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of each timed step: the environment's PLAYVANE_BENCH_ROUNDS, or the default.
int rounds(int fallback) {
  const char* text = std::getenv("PLAYVANE_BENCH_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

// Fresh installs split into groups a second apart while the fake service stalled on some
// connections: every round is printed, not only the median, so that such a split shows.
constexpr int kFreshRounds = 5;
constexpr int kSmallRounds = 3;

bool runs(const char* half) {
  const char* only = std::getenv("PLAYVANE_INSTALL_BENCH_ONLY");
  return only == nullptr || *only == '\0' || std::strcmp(only, half) == 0;
}

// The installer's own use of the machine so far (the service is a child process, and so is cp):
// CPU seconds and page faults move far less with the load of other programs than elapsed time.
struct Usage {
  double cpu_s = 0;
  long faults = 0;
};

Usage usage_now() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_minflt + ru.ru_majflt};
}

// Fresh installs of `slug`, rounds(kFreshRounds) of them, each in a new folder and followed by the
// copy of what it installed; every round and the medians printed.
void fresh_installs(const client::RemoteClient& rc, const fs::path& root, const std::string& slug) {
  std::vector<double> fresh_s, anchor_s, cpu_s, faults;
  Installed fresh;
  const int fresh_rounds = rounds(kFreshRounds);
  for (int round = 0; round < fresh_rounds; ++round) {
    const fs::path here = root / (slug + "-fresh-" + std::to_string(round));
    const client::GameDirs round_dirs = *client::game_dirs(here, slug);
    ::sync();
    const Usage before = usage_now();
    const auto t = std::chrono::steady_clock::now();
    fresh = install(rc, round_dirs, slug);
    fresh_s.push_back(seconds_since(t));
    const Usage after = usage_now();
    cpu_s.push_back(after.cpu_s - before.cpu_s);
    faults.push_back(static_cast<double>(after.faults - before.faults));
    anchor_s.push_back(copy_and_sync(round_dirs.install_dir, here / "copy"));
    std::printf("%s: fresh install round %d: %.2f s (CPU %.2f s, %.0f page faults), cp -r + sync %.2f s\n",
                slug.c_str(), round + 1, fresh_s.back(), cpu_s.back(), faults.back(), anchor_s.back());
    std::error_code ignored;
    fs::remove_all(here, ignored);
  }
  const double s = median(fresh_s);
  const double anchor = median(anchor_s);
  std::printf("%s: fresh install : %7.2f s  %7.1f MB/s of build, %zu files  (fetched %.0f MB)  peak RSS %ld MiB  "
              "(median of %d)\n",
              slug.c_str(), s, fresh.rebuilt_bytes / 1e6 / s, fresh.manifest.files.size(), fresh.fetched_bytes / 1e6,
              peak_rss_mib(), fresh_rounds);
  std::printf("%s: cp -r + sync  : %7.2f s  %7.1f MB/s  (median of %d)\n", slug.c_str(), anchor,
              fresh.rebuilt_bytes / 1e6 / anchor, fresh_rounds);
  std::printf("%s: installer CPU  : %7.2f s  page faults %.0f  (medians of %d)\n", slug.c_str(), median(cpu_s),
              median(faults), fresh_rounds);
  std::printf("%s: fresh install / cp -r + sync speed ratio: %.2f (aim: 0.90 or better)\n", slug.c_str(), anchor / s);
}

struct SmallFigures {
  double install = 0, chmod = 0, verify = 0, anchor = 0;
};

// Fresh install, chmod-only update and verification of a build of `count` small files, each
// rounds(kSmallRounds) times in a new folder, beside the copy of the installed tree; medians.
SmallFigures many_small_files(const client::RemoteClient& rc, const Child& service, const fs::path& root,
                              std::size_t count) {
  const std::string slug = "many" + std::to_string(count);
  std::vector<double> fresh, chmod, verify, anchor;
  const int n = rounds(kSmallRounds);
  for (int round = 0; round < n; ++round) {
    const fs::path here = root / (slug + "-" + std::to_string(round));
    const client::GameDirs dirs = *client::game_dirs(here, slug);
    const std::string base = "many " + std::to_string(count) + " ";
    if (!ask(service, base + std::to_string(2 * round + 1))) throw std::runtime_error("the service did not publish");
    ::sync();
    auto t = std::chrono::steady_clock::now();
    install(rc, dirs, slug);
    fresh.push_back(seconds_since(t));
    anchor.push_back(copy_and_sync(dirs.install_dir, here / "copy"));
    if (!ask(service, base + std::to_string(2 * round + 2))) throw std::runtime_error("the service did not publish");
    ::sync();
    t = std::chrono::steady_clock::now();
    Installed update = install(rc, dirs, slug);
    chmod.push_back(seconds_since(t));
    t = std::chrono::steady_clock::now();
    auto checked = client::verify_files(dirs.install_dir, update.manifest.files, nullptr, client::CancelFlag{});
    if (!checked || !checked->bad.empty()) throw std::runtime_error("verification found damage");
    verify.push_back(seconds_since(t));
    std::error_code ignored;
    fs::remove_all(here, ignored);
  }
  SmallFigures f{median(fresh), median(chmod), median(verify), median(anchor)};
  std::printf("%6zu files  : install %6.2f s, cp -r + sync %6.2f s (install / anchor %.2f, aim 2.0 or less), "
              "chmod-only update %6.2f s, verify_files %6.3f s  (medians of %d)\n",
              count, f.install, f.anchor, f.install / f.anchor, f.chmod, f.verify, n);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--serve") == 0) return serve(std::strtoull(argv[2], nullptr, 10));
  const std::uint64_t total = bench::size_argument(argc, argv);

  const auto gen = std::chrono::steady_clock::now();
  Child service = start_service(argv[0], total);
  const std::string url = read_line(service.from);
  if (url.empty()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  std::printf("install_bench: load average %s\n", bench::load_average().c_str());
  std::printf("install_bench: %llu MiB build, %d files; service ready after %.1f s\n",
              static_cast<unsigned long long>(total / MiB), kFiles, seconds_since(gen));

  const bench::ScratchDir scratch("pv-install-bench");
  const fs::path& root = scratch.path();
  client::ClientOptions options;
  options.throttle_from_env = false;
  auto rc = client::RemoteClient::create(url, options);
  if (!rc) return 1;
  const client::GameDirs dirs = *client::game_dirs(root, "bench");

  int rc_exit = 0;
  try {
    if (runs("large")) {
      fresh_installs(**rc, root, "bench");
      ::sync();
      auto t = std::chrono::steady_clock::now();
      Installed fresh = install(**rc, dirs);
      std::printf("fresh install for the update: %.2f s\n", seconds_since(t));

      std::fprintf(service.to, "v2\n");
      std::fflush(service.to);
      if (read_line(service.from) != "ok") throw std::runtime_error("the service did not publish v2");

      ::sync();
      t = std::chrono::steady_clock::now();
      Installed update = install(**rc, dirs);
      double s = seconds_since(t);
      std::printf("update (1/10) : %7.2f s  %7.1f MB/s of rebuilt files (fetched %.0f MB, rebuilt %.0f MB)  "
                  "peak RSS %ld MiB\n",
                  s, update.rebuilt_bytes / 1e6 / s, update.fetched_bytes / 1e6, update.rebuilt_bytes / 1e6,
                  peak_rss_mib());

      std::vector<std::string> paths;
      std::uint64_t bytes = 0;
      for (const auto& f : update.manifest.files) {
        paths.push_back(client::join_manifest_path(dirs.install_dir, f.path).native());
        bytes += f.size;
      }
      double best_verify = 1e9, best_b3sum = 1e9;
      for (int round = 0; round < 3; ++round) {
        t = std::chrono::steady_clock::now();
        auto checked = client::verify_files(dirs.install_dir, update.manifest.files, nullptr, client::CancelFlag{});
        const double v = seconds_since(t);
        if (!checked || !checked->bad.empty()) throw std::runtime_error("verification found damage");
        best_verify = std::min(best_verify, v);
        const double b = run_b3sum(paths);
        if (b < 0) throw std::runtime_error("b3sum failed");
        best_b3sum = std::min(best_b3sum, b);
      }
      std::printf("verify_files  : %7.3f s  %6.2f GB/s\n", best_verify, bytes / 1e9 / best_verify);
      std::printf("b3sum         : %7.3f s  %6.2f GB/s\n", best_b3sum, bytes / 1e9 / best_b3sum);
      std::printf("verify / b3sum speed ratio: %.2f (aim: 0.70 or better)\n", best_b3sum / best_verify);
    }
    if (runs("game")) {
      const auto gen = std::chrono::steady_clock::now();
      if (!ask(service, "game")) throw std::runtime_error("the service did not publish the game mix");
      std::printf("game mix published after %.1f s\n", seconds_since(gen));
      fresh_installs(**rc, root, "game");
    }
    if (runs("small")) {
      const SmallFigures small = many_small_files(**rc, service, root, 20000);
      const SmallFigures many = many_small_files(**rc, service, root, 80000);
      std::printf("80,000 over 20,000 files: install %.2f, chmod-only update %.2f, verify %.2f, cp -r + sync %.2f "
                  "(aim: 4.5 or less)\n",
                  many.install / small.install, many.chmod / small.chmod, many.verify / small.verify,
                  many.anchor / small.anchor);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_bench: %s\n", e.what());
    rc_exit = 1;
  }

  std::printf("install_bench: load average %s\n", bench::load_average().c_str());
  std::fclose(service.to);  // the service exits at end of input
  int status = 0;
  ::waitpid(service.pid, &status, 0);
  return rc_exit;
}
