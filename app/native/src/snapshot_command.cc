#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands.h"
#include "playvane/engine/snapshot.h"

namespace playvane::app {

namespace {

// For bench/startup_bench.sh only: with PLAYVANE_BENCH_STARTUP=1 the first get_snapshot answer
// prints one line with its CLOCK_MONOTONIC time in nanoseconds to standard error.
void note_first_snapshot() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  const char* on = std::getenv("PLAYVANE_BENCH_STARTUP");
  if (on == nullptr || std::strcmp(on, "1") != 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "playvane-bench first-snapshot %lld\n",
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stderr);
}

}  // namespace

// The same record, in the same form, as the `snapshot` event's payload.
Answer get_snapshot_command(CommandContext& command) {
  Answer answer = engine::serialize_snapshot(engine::build_snapshot(*command.launcher));
  note_first_snapshot();
  return answer;
}

}  // namespace playvane::app
