#include "playvane/engine/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "jobs_fixture.h"

namespace playvane::engine {
namespace {

// Steps that block (a deletion waiting on the disk, a hold in a test) must not keep later steps
// waiting while the pool's bound still allows a thread for them, however the threads that are
// already there happen to be idle or busy when a burst of work arrives.
TEST(RuntimeTest, ABurstOfBlockingWorkGetsEveryThreadTheBoundAllows) {
  Runtime runtime;
  constexpr std::size_t kWarm = 5;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Some workers exist and are idle before the burst.
    {
      std::latch in(kWarm);
      std::promise<void> go;
      std::shared_future<void> started = go.get_future().share();
      std::vector<std::thread> warmers;
      for (std::size_t i = 0; i < kWarm; ++i) {
        warmers.emplace_back([&, started] { runtime.blocking([&] { in.count_down(); started.wait(); return 0; }); });
      }
      in.wait();
      go.set_value();
      for (auto& t : warmers) t.join();
    }

    // The whole burst is let go at once, so the submissions meet workers that were woken and are
    // still on their way to the queue.
    std::latch ready(Runtime::kBlockingThreads + 1);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<std::size_t> holding{0};
    std::vector<std::thread> holders;
    for (std::size_t i = 0; i < Runtime::kBlockingThreads; ++i) {
      holders.emplace_back([&, opened] {
        ready.arrive_and_wait();
        runtime.blocking([&] { ++holding; opened.wait(); return 0; });
      });
    }
    ready.arrive_and_wait();
    const bool all_ran = test::wait_until([&] { return holding == Runtime::kBlockingThreads; }, std::chrono::seconds(60));
    const std::size_t seen = holding;
    gate.set_value();
    for (auto& t : holders) t.join();
    ASSERT_TRUE(all_ran) << seen << " of " << Runtime::kBlockingThreads << " ran at once";
  }
  runtime.stop();
}

}  // namespace
}  // namespace playvane::engine
