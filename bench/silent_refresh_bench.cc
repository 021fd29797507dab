// The refresh's time with a library whose drive does not answer, against the same refresh
// without that library. The fake service on loopback lists every game; a library on the system
// drive holds N games (50 by default) installed at the listed build, so a refresh checks each
// game's branch and begins nothing. Three starts, each with a data folder of its own, taking turns:
//  - `no silent library`: that library alone;
//  - `silent library`: and a second library of M games (20 by default) on an exFAT drive through
//    its FUSE driver (the kernel's caches of names and attributes off, as in the stopped-drive
//    tests), read once by an earlier start while it answered, its driver stopped (SIGSTOP) before
//    the start;
//  - `silent, stopped download`: the same with one game more there whose first download was
//    stopped by a quit or a kill (its folder claimed, no build yet), with automatic downloads on,
//    as by default. Its manifest is refused (404), so the download begun once the drive answers
//    fails at once and the game stays as it was for the next round.
// Each start is followed at once by a forced refresh (`run_refresh`, as the refresh loop's first),
// then by a second one (not forced, as the loop's next); each is timed with a bound, and one that
// has not ended within it is reported so, the driver let go on (SIGCONT) and the time it then took
// to end reported too. Every engine ends only once every library's read is in.
//
// Needs a mount: run under testing/in_own_mount_namespace.sh (as root); elsewhere it says it
// skipped.
//
// Usage: silent_refresh_bench [rounds (3)] [bound s (15)] [games on the system drive (50)]
//                             [games on the silent drive (20)]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "library_fixture.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/refresh.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/image_drive.h"

namespace {

using namespace playvane;
using bench::Clock;
using bench::ms_between;
namespace t = playvane::testing;

// One refresh, timed with a bound.
struct Timed {
  bool ended = false;        // within the bound
  double ms = 0;             // its time, when it ended within the bound
  double after_answer_ms = -1;  // otherwise: how long it took once the drive answered (-1: not within a minute)
};

// Runs `refresh` on a thread of its own; past `bound`, `let_go` (the driver goes on) and the wait
// goes on for up to a minute more. A refresh that does not end even then is left running.
Timed timed_refresh(const std::function<void()>& refresh, std::chrono::seconds bound, const std::function<void()>& let_go) {
  Timed out;
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  const auto t0 = Clock::now();
  std::thread worker([refresh, ended] {
    refresh();
    ended->set_value();
  });
  if (done.wait_for(bound) == std::future_status::ready) {
    out.ended = true;
    out.ms = ms_between(t0, Clock::now());
    worker.join();
    return out;
  }
  if (let_go) let_go();
  const auto t1 = Clock::now();
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) {
    out.after_answer_ms = ms_between(t1, Clock::now());
    worker.join();
  } else {
    worker.detach();
  }
  return out;
}

enum class Kind { Alone, Silent, SilentStoppedDownload };

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::Alone: return "no silent library";
    case Kind::Silent: return "silent library";
    case Kind::SilentStoppedDownload: return "silent, stopped download";
  }
  return "";
}

struct Round {
  double start_ms = 0;
  Timed first;
  Timed second;
  std::size_t checked = 0;  // the system drive's games whose branch the refresh checked
};

std::string text_of(const Timed& t, int bound_s) {
  char line[160];
  if (t.ended) {
    std::snprintf(line, sizeof line, "%.1f ms", t.ms);
  } else if (t.after_answer_ms >= 0) {
    std::snprintf(line, sizeof line, "did not end within %d s (ended %.1f ms after the drive answered)", bound_s,
                  t.after_answer_ms);
  } else {
    std::snprintf(line, sizeof line, "did not end within %d s, nor within a minute after the drive answered", bound_s);
  }
  return line;
}

std::string median_text(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", bench::median_of(v));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int bound_s = argc > 2 ? std::atoi(argv[2]) : 15;
  const int near_games = argc > 3 ? std::atoi(argv[3]) : 50;
  const int far_games = argc > 4 ? std::atoi(argv[4]) : 20;
  if (rounds < 1 || bound_s < 1 || near_games < 1 || far_games < 1) {
    std::fprintf(stderr, "usage: silent_refresh_bench [rounds] [bound s] [games on the system drive] "
                         "[games on the silent drive]\n");
    return 2;
  }
  if (const std::string why = t::why_no_mounts(); !why.empty()) {
    std::printf("silent_refresh_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  const std::string load_before = bench::load_average();
  const auto bound = std::chrono::seconds(bound_s);

  t::FakeService service;
  const std::string stopped_slug = "far-stopped";
  const auto publish = [&](const std::string& slug) {
    service.publish(slug, "1.0.0", {{"bin/run.sh", "#!/bin/sh\nexit 0\n", true}});
  };
  for (int i = 0; i < near_games; ++i) publish(bench::numbered_slug("near", i));
  for (int i = 0; i < far_games; ++i) publish(bench::numbered_slug("far", i));
  publish(stopped_slug);
  t::Fault refused;
  refused.path_prefix = "/cdn/manifests/" + stopped_slug + "/";
  refused.times = -1;
  refused.status = 404;
  refused.body = R"({"error":"not found"})";
  service.add_fault(refused);
  ::setenv("PLAYVANE_API", service.url().c_str(), 1);

  bench::ScratchDir scratch("silent-refresh-bench");
  const auto near = scratch.path() / "near";
  bench::make_library(near, "0123456789abcdef", "near", near_games);
  const auto far_root = scratch.path() / "far";
  std::filesystem::create_directories(far_root);
  t::ImageDrive far(far_root, t::ImageDrive::Format::Exfat, 512ull << 20, t::ImageDrive::KernelCache::Off);
  if (!far.mounted()) {
    std::fprintf(stderr, "silent drive: %s\n", far.error().c_str());
    return 1;
  }
  const auto far_installed = far_root / "installed";
  const auto far_stopped = far_root / "stopped";
  bench::make_library(far_installed, "fedcba9876543210", "far", far_games);
  bench::make_library(far_stopped, "fedcba9876543211", "far", far_games);
  bench::write_game(far_stopped, stopped_slug, std::nullopt);

  const auto data_of = [&](Kind kind) { return scratch.path() / (std::string("data-") + std::to_string(static_cast<int>(kind))); };
  const auto far_of = [&](Kind kind) {
    return kind == Kind::Silent ? far_installed.string() : kind == Kind::SilentStoppedDownload ? far_stopped.string() : std::string();
  };
  engine::EngineOptions options;
  options.client.throttle_from_env = false;
  const std::vector<Kind> kinds = {Kind::Alone, Kind::Silent, Kind::SilentStoppedDownload};
  for (const Kind kind : kinds) {
    std::vector<std::string> libraries = {near.string()};
    if (kind != Kind::Alone) libraries.push_back(far_of(kind));
    bench::write_settings(data_of(kind), libraries);
    // An earlier start while every drive answers: the launcher remembers what it read.
    auto eng = bench::start_engine(data_of(kind), options);
    for (const auto& library : libraries) {
      if (!bench::wait_until_in(*eng, library, std::chrono::minutes(1))) {
        std::fprintf(stderr, "%s: the first read did not come in within a minute\n", library.c_str());
        return 1;
      }
    }
    eng->shutdown();
  }

  std::printf("silent_refresh_bench: %d games on the system drive, %d on the silent drive (exFAT, FUSE, driver "
              "stopped at each start), %d rounds, bound %d s a refresh\n",
              near_games, far_games, rounds, bound_s);
  std::vector<std::vector<double>> firsts(kinds.size()), seconds(kinds.size()), starts(kinds.size());
  std::vector<int> not_ended(kinds.size(), 0);
  bool ok = true;
  // One start and its two refreshes; `stopped` is the silent drive's stopped driver, if any.
  const auto one_round = [&](Kind kind, t::ImageDrive::StoppedDriver* stopped) {
    const std::size_t index = static_cast<std::size_t>(kind);
    const auto let_go = [stopped] {
      if (stopped) stopped->resume();
    };
    Round round;
    const auto t0 = Clock::now();
    auto eng = bench::start_engine(data_of(kind), options);
    round.start_ms = ms_between(t0, Clock::now());
    round.first = timed_refresh([eng] { engine::run_refresh(eng, /*force=*/true); }, bound, let_go);
    if (round.first.ended) {
      round.second = timed_refresh([eng] { engine::run_refresh(eng, /*force=*/false); }, bound, let_go);
    }
    round.checked = eng->read_state([](const engine::EngineState& s) {
      std::size_t n = 0;
      for (const auto& g : s.games) n += g.slug.starts_with("near-") && g.latest.has_value();
      return n;
    });
    let_go();
    const bool first_done = round.first.ended || round.first.after_answer_ms >= 0;
    const bool second_done = !round.first.ended || round.second.ended || round.second.after_answer_ms >= 0;
    if (!first_done || !second_done) {
      std::printf("  %-26s a refresh did not end within a minute after the drive answered: stopped\n", name_of(kind));
      new std::shared_ptr<engine::Engine>(std::move(eng));  // a thread is still at work in it
      ok = false;
      return;
    }
    if (kind != Kind::Alone && !bench::wait_until_in(*eng, far_of(kind), std::chrono::minutes(1))) {
      std::fprintf(stderr, "the silent library's read did not come in within a minute of its driver going on\n");
    }
    eng->shutdown();
    std::printf("  %-26s start %.1f ms; first refresh %s; second %s; system drive's games checked %zu of %d\n",
                name_of(kind), round.start_ms, text_of(round.first, bound_s).c_str(),
                round.first.ended ? text_of(round.second, bound_s).c_str() : "(not run)", round.checked, near_games);
    std::fflush(stdout);
    starts[index].push_back(round.start_ms);
    if (round.first.ended) {
      firsts[index].push_back(round.first.ms);
    } else {
      ++not_ended[index];
    }
    if (round.second.ended) seconds[index].push_back(round.second.ms);
  };
  for (int r = 0; r < rounds && ok; ++r) {
    for (std::size_t k = 0; k < kinds.size() && ok; ++k) {
      const Kind kind = kinds[(k + static_cast<std::size_t>(r)) % kinds.size()];
      if (kind == Kind::Alone) {
        one_round(kind, nullptr);
        continue;
      }
      auto stopped = far.stop_driver();
      if (!stopped.stopped()) {
        std::printf("  %-26s the exFAT driver did not stop (it had ended): no more rounds\n", name_of(kind));
        ok = false;
        break;
      }
      one_round(kind, &stopped);
    }
  }
  std::printf("medians:\n");
  for (const Kind kind : kinds) {
    const std::size_t i = static_cast<std::size_t>(kind);
    std::printf("  %-26s first refresh %s, second %s", name_of(kind), median_text(firsts[i]).c_str(),
                median_text(seconds[i]).c_str());
    if (not_ended[i] > 0) std::printf("; %d of %zu first refreshes did not end within %d s", not_ended[i],
                                      starts[i].size(), bound_s);
    std::printf("\n");
  }
  std::printf("load average before %s, after %s\n", load_before.c_str(), bench::load_average().c_str());
  std::fflush(stdout);
  if (!ok) std::_Exit(1);
  return 0;
}
