// An uninstall of a game of many files (10,000 by default) on a share that answers every call after
// D ms (10 by default: our slow FUSE drive, testing/src/slow_fuse.cc, the kernel keeping names and
// attributes for a second as a share mounted with its defaults does), through the engine's own
// uninstall (`uninstall_game`). The share answers every call, so however long the deletion takes
// its library must never show as not answering: a thread of its own reads the table every 2 ms
// while the uninstall runs and keeps the longest time the library showed `answering: false`.
//
// Two kinds of rounds, taking turns, each on a new engine:
//  - `keeps my files`: the default uninstall; the files are the game's own, listed in its manifest,
//    and are deleted one by one;
//  - `delete my files too`: the files are the player's own, not in the manifest, so the game's
//    folder is deleted whole.
// The games are written straight into the share's backing folder before it is mounted. The third
// argument is EngineOptions::drive_answer_bound: the launcher's 15 s, or less (2 s) so that a
// fault shows without a deletion of hours.
//
// Each uninstall is bounded (the fifth argument): one that has not ended within it is reported as
// such, the rounds stop, and the engine is left to end with the program, its thread in the drive.
//
// Needs a mount: run under testing/in_own_mount_namespace.sh (as root); elsewhere it says it
// skipped.
//
// Usage: share_uninstall_bench [files (10000)] [delay ms (10)] [answer bound ms (15000)] [rounds (1)]
//                              [bound s (1800)] [both|game|mine (both)] [kept|off (kept)]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "library_fixture.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/testing/slow_drive.h"

namespace {

using namespace playvane;
using bench::Clock;
using bench::ms_between;
namespace fs = std::filesystem;

constexpr auto kSampleEvery = std::chrono::milliseconds(2);

// Reads the table every 2 ms on a thread of its own, as the window's snapshots do, and keeps how
// the library at `path` was shown: the longest run of samples showing it not answering, measured
// from the first such sample to the next one showing it answering.
class AnsweringSampler {
 public:
  AnsweringSampler(const engine::Engine& eng, std::string path)
      : eng_(eng), path_(std::move(path)), began_(Clock::now()), thread_([this] { run(); }) {}
  ~AnsweringSampler() { stop(); }
  AnsweringSampler(const AnsweringSampler&) = delete;
  AnsweringSampler& operator=(const AnsweringSampler&) = delete;

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  long samples() const { return samples_; }
  long silent_samples() const { return silent_samples_; }
  double longest_silent_ms() const { return longest_silent_ms_; }
  // When it first showed not answering, from the sampler's start; none if it never did.
  std::optional<double> first_silent_ms() const { return first_silent_ms_; }
  double longest_lock_wait_ms() const { return longest_lock_wait_ms_; }

 private:
  void run() {
    std::optional<Clock::time_point> silent_since;
    for (;;) {
      const bool last = !running_;
      const auto asked = Clock::now();
      const auto answering = eng_.read_state([&](const engine::EngineState& s) -> std::optional<bool> {
        for (const auto& l : s.libraries) {
          if (l.path == path_) return l.answering;
        }
        return std::nullopt;
      });
      const auto now = Clock::now();
      longest_lock_wait_ms_ = std::max(longest_lock_wait_ms_, ms_between(asked, now));
      if (answering) {
        ++samples_;
        if (!*answering) {
          ++silent_samples_;
          if (!silent_since) silent_since = asked;
          if (!first_silent_ms_) first_silent_ms_ = ms_between(began_, asked);
        }
        // A run still going at the last sample is counted up to it.
        if (silent_since && (*answering || last)) {
          longest_silent_ms_ = std::max(longest_silent_ms_, ms_between(*silent_since, asked));
          if (*answering) silent_since.reset();
        }
      }
      if (last) return;
      std::this_thread::sleep_for(kSampleEvery);
    }
  }

  const engine::Engine& eng_;
  const std::string path_;
  const Clock::time_point began_;
  std::atomic<bool> running_{true};
  long samples_ = 0;
  long silent_samples_ = 0;
  double longest_silent_ms_ = 0;
  std::optional<double> first_silent_ms_;
  double longest_lock_wait_ms_ = 0;
  std::thread thread_;
};

enum class Kind { KeepsMyFiles, DeleteMyFilesToo };

const char* kind_name(Kind kind) { return kind == Kind::KeepsMyFiles ? "keeps my files" : "delete my files too"; }

std::string slug_of(Kind kind, int round) { return bench::numbered_slug(kind == Kind::KeepsMyFiles ? "game" : "mine", round); }

// Under the game's folder, 100 to a folder, as a game's data or a player's saves lie.
std::string file_path(Kind kind, int i) {
  char path[64];
  std::snprintf(path, sizeof path, kind == Kind::KeepsMyFiles ? "data/%03d/%05d.bin" : "saves/%03d/%05d.sav", i / 100,
                i);
  return path;
}

// A game installed in the library at `root` with `files` files in its folder: the game's own,
// listed in its manifest, or the player's, which its manifest does not list.
void write_game_with_files(const fs::path& root, Kind kind, int round, int files) {
  const std::string slug = slug_of(kind, round);
  bench::write_game(root, slug, "1.0.0");
  const auto dirs = client::game_dirs(root, slug);
  if (!dirs) std::exit(1);
  core::Manifest manifest = bench::installed_manifest(slug, "1.0.0");
  for (int i = 0; i < files; ++i) {
    const fs::path path = dirs->install_dir / file_path(kind, i);
    if (i % 100 == 0) fs::create_directories(path.parent_path());
    std::ofstream(path) << slug << ' ' << i << '\n';
    if (kind == Kind::KeepsMyFiles) {
      manifest.files.push_back({file_path(kind, i), fs::file_size(path), std::string(64, 'c'), false, {}});
    }
  }
  if (kind == Kind::KeepsMyFiles && !client::write_installed_manifest(dirs->state_dir, manifest)) {
    std::fprintf(stderr, "could not write the manifest of %s\n", slug.c_str());
    std::exit(1);
  }
}

struct Round {
  Kind kind = Kind::KeepsMyFiles;
  bool listed = false;     // the library was read in and listed the game, within the bound
  bool ended = false;      // the uninstall returned within the bound
  double uninstall_ms = 0;
  std::string error;       // its answer, where it failed
  bool folder_gone = false;
  bool drained = false;    // no work left on the share afterwards (the rescan's read in)
  long samples = 0;
  long silent_samples = 0;
  double longest_silent_ms = 0;
  std::optional<double> first_silent_ms;
  double longest_lock_wait_ms = 0;
};

Round run_round(const fs::path& data, const fs::path& backing, const std::string& share, Kind kind, int round,
                const engine::EngineOptions& options, std::chrono::seconds bound) {
  Round out;
  out.kind = kind;
  const std::string slug = slug_of(kind, round);
  auto eng = bench::start_engine(data, options);
  const auto give_up = Clock::now() + bound;
  out.listed = bench::wait_until_in(*eng, share, bound) && eng->read_state([&](const engine::EngineState& s) {
    const auto* g = engine::find_game(s, slug);
    return g && g->installed && g->installed->path == share;
  });
  if (!out.listed) {
    new std::shared_ptr<engine::Engine>(std::move(eng));  // a read may still be out: kept to the end
    return out;
  }

  // On a thread of its own, so that its wait is bounded here; it keeps the engine while it runs.
  auto answer = std::make_shared<std::promise<Status<std::string>>>();
  auto answered = answer->get_future();
  AnsweringSampler sampler(*eng, share);
  const auto u0 = Clock::now();
  std::thread([eng, slug, answer, extras = kind == Kind::DeleteMyFilesToo] {
    answer->set_value(engine::uninstall_game(eng, slug, extras));
  }).detach();
  out.ended = answered.wait_until(give_up) == std::future_status::ready;
  out.uninstall_ms = ms_between(u0, Clock::now());
  sampler.stop();
  out.samples = sampler.samples();
  out.silent_samples = sampler.silent_samples();
  out.longest_silent_ms = sampler.longest_silent_ms();
  out.first_silent_ms = sampler.first_silent_ms();
  out.longest_lock_wait_ms = sampler.longest_lock_wait_ms();
  if (out.ended) {
    if (const auto done = answered.get(); !done) out.error = done.error();
    out.folder_gone = !fs::exists(backing / "games" / slug);
    out.drained = bench::drain_library(*eng, share, give_up);
  }
  if (out.drained) {
    eng->shutdown();
  } else {
    new std::shared_ptr<engine::Engine>(std::move(eng));  // a thread is still in the drive
  }
  return out;
}

void print_round(const Round& r, int files, int bound_s) {
  std::printf("  %-20s ", kind_name(r.kind));
  if (!r.listed) {
    std::printf("the share was not read in with the game listed within %d s\n", bound_s);
    return;
  }
  if (!r.ended) {
    std::printf("uninstall of %d files did not end within %d s", files, bound_s);
  } else {
    std::printf("uninstall of %d files %.2f s", files, r.uninstall_ms / 1000);
    if (!r.error.empty()) std::printf(", failed: %s", r.error.c_str());
    std::printf(", the game's folder %s", r.folder_gone ? "gone" : "still there");
  }
  std::printf("\n    not answering: ");
  if (!r.first_silent_ms) {
    std::printf("never (0 of %ld samples)", r.samples);
  } else {
    std::printf("longest %.1f ms, first %.2f s after the uninstall began, %ld of %ld samples", r.longest_silent_ms,
                *r.first_silent_ms / 1000, r.silent_samples, r.samples);
  }
  std::printf("; longest wait for the state lock %.1f ms\n", r.longest_lock_wait_ms);
}

// The whole run; its drive and scratch folder go when it returns.
int run(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 10;
  const int answer_bound_ms = argc > 3 ? std::atoi(argv[3]) : 15000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 1;
  const int bound_s = argc > 5 ? std::atoi(argv[5]) : 1800;
  const std::string kinds = argc > 6 ? argv[6] : "both";
  const std::string cache = argc > 7 ? argv[7] : "kept";
  if (files < 1 || delay_ms < 0 || answer_bound_ms < 1 || rounds < 1 || bound_s < 1 ||
      (kinds != "both" && kinds != "game" && kinds != "mine") || (cache != "kept" && cache != "off")) {
    std::fprintf(stderr,
                 "usage: share_uninstall_bench [files] [delay ms] [answer bound ms] [rounds] [bound s] [both|game|mine] "
                 "[kept|off]\n");
    return 2;
  }
  namespace t = playvane::testing;
  if (const std::string why = t::why_no_mounts(); !why.empty()) {
    std::printf("share_uninstall_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string load_before = bench::load_average();
  bench::ScratchDir scratch("share-uninstall-bench");
  const auto share_root = scratch.path() / "share";
  fs::create_directories(share_root);
  const auto backing = fs::path(share_root.string() + ".backing") / "Playvane";
  bench::make_library_root(backing, "fedcba9876543210");
  std::vector<Kind> order;
  if (kinds != "mine") order.push_back(Kind::KeepsMyFiles);
  if (kinds != "game") order.push_back(Kind::DeleteMyFilesToo);
  // Every round's game is written before the share is mounted, so that nothing the kernel keeps of
  // the share misses them.
  const auto w0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const Kind kind : order) write_game_with_files(backing, kind, r, files);
  }
  const double written_s = ms_between(w0, Clock::now()) / 1000;
  const std::string share = (share_root / "Playvane").string();
  const auto data = scratch.path() / "data";
  bench::write_settings(data, {share});
  const t::SlowDrive slow(share_root, std::chrono::milliseconds(delay_ms),
                          cache == "kept" ? t::SlowDrive::KernelCache::Kept : t::SlowDrive::KernelCache::Off);
  if (!slow.mounted()) {
    std::fprintf(stderr, "share: %s\n", slow.error().c_str());
    return 1;
  }
  engine::EngineOptions options;
  options.drive_answer_bound = std::chrono::milliseconds(answer_bound_ms);
  const auto bound = std::chrono::seconds(bound_s);
  std::printf("share_uninstall_bench: uninstalls of a game of %d files on a share answering every call after %d ms "
              "(kernel cache %s), drive_answer_bound %.1f s; %d rounds of %s, bound %d s; the games written in %.1f s\n",
              files, delay_ms, cache.c_str(), answer_bound_ms / 1000.0, rounds,
              kinds == "both" ? "each kind" : kind_name(order.front()), bound_s, written_s);
  std::fflush(stdout);

  std::vector<double> took[2];
  double longest_silent[2] = {0, 0};
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t turn = 0; turn < order.size(); ++turn) {
      // Taking turns, so that neither kind always runs first.
      const Kind kind = order[(turn + r) % order.size()];
      const Round round = run_round(data, backing, share, kind, r, options, bound);
      print_round(round, files, bound_s);
      std::fflush(stdout);
      const int k = kind == Kind::KeepsMyFiles ? 0 : 1;
      if (round.ended) took[k].push_back(round.uninstall_ms);
      longest_silent[k] = std::max(longest_silent[k], round.longest_silent_ms);
      ok = ok && round.ended && round.error.empty() && round.folder_gone;
      if (!round.drained) {
        std::printf("  (stopped: %s)\n", round.listed ? "a thread is still in the drive" : "the share was not read in");
        r = rounds;
        break;
      }
    }
  }
  for (const Kind kind : order) {
    const int k = kind == Kind::KeepsMyFiles ? 0 : 1;
    char median[32] = "-";
    if (!took[k].empty()) std::snprintf(median, sizeof median, "%.2f s", bench::median_of(took[k]) / 1000);
    std::printf("%s: uninstall, median of %zu: %s; longest time shown not answering: %.1f ms\n", kind_name(kind),
                took[k].size(), median, longest_silent[k]);
  }
  std::printf("load average before %s, after %s\n", load_before.c_str(), bench::load_average().c_str());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // A thread may be left in the drive (an uninstall past its bound): the process ends without
  // waiting for it.
  std::fflush(stdout);
  std::_Exit(status);
}
