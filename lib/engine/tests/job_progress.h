// Waits on a game's job bounded by whether the job still moves, not by how long it takes: on a
// machine busy with other work every step of a job is slower, and a wait bounded by a guess of the
// machine's speed fails a job that was never stuck. A job that stands still, phase and bytes, for
// the whole stall is taken for one that hangs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "playvane/engine/engine.h"

namespace playvane::engine::test {

// What a job shows of its progress.
struct JobMark {
  std::string phase;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const JobMark&) const = default;
};

// Polls the game until it has no job; false once the job's mark has not changed for `stall`.
inline bool wait_job_end(const Engine& engine, const std::string& slug, std::chrono::milliseconds stall) {
  std::optional<JobMark> seen;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    const auto mark = engine.read_state([&](const EngineState& s) -> std::optional<std::optional<JobMark>> {
      const GameEntry* g = find_game(s, slug);
      if (g == nullptr) return std::optional<JobMark>{};  // not listed yet: nothing moves, nothing ended
      if (!g->job) return std::nullopt;
      return std::optional<JobMark>{JobMark{g->job->phase, g->job->done_bytes, g->job->total_bytes}};
    });
    if (!mark) return true;
    const auto now = std::chrono::steady_clock::now();
    if (*mark != seen) {
      seen = *mark;
      moved = now;
    } else if (now - moved > stall) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Polls `condition` until it holds, for as long as the jobs of the table move: false once no job
// has started, ended or shown another mark for `stall` and the condition still does not hold.
inline bool wait_while_jobs_move(const Engine& engine, const std::function<bool()>& condition,
                                 std::chrono::milliseconds stall) {
  std::vector<std::pair<std::string, JobMark>> seen;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    if (condition()) return true;
    auto marks = engine.read_state([](const EngineState& s) {
      std::vector<std::pair<std::string, JobMark>> out;
      for (const auto& g : s.games) {
        if (g.job) out.push_back({g.slug, JobMark{g.job->phase, g.job->done_bytes, g.job->total_bytes}});
      }
      return out;
    });
    const auto now = std::chrono::steady_clock::now();
    if (marks != seen) {
      seen = std::move(marks);
      moved = now;
    } else if (now - moved > stall) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace playvane::engine::test
