// Waits for work on a drive: a drive that keeps answering is waited for however long the whole
// work takes; one that gives no answer for longer than the bound is silent; Cancel ends a wait.
#include "playvane/engine/drive_waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace playvane::engine {
namespace {

using namespace std::chrono_literals;

// Work that holds until the test lets it go, as a call to a drive that does not answer.
struct Gate {
  std::mutex lock;
  std::condition_variable opened_cv;
  bool opened = false;
  void open() {
    {
      std::lock_guard held(lock);
      opened = true;
    }
    opened_cv.notify_all();
  }
  void wait() {
    std::unique_lock held(lock);
    opened_cv.wait(held, [&] { return opened; });
  }
};

TEST(DriveWaitsTest, ADriveThatKeepsAnsweringIsWaitedForPastTheBound) {
  DriveWaits waits;
  // Each call answers well within the bound; the whole work takes three bounds.
  const auto bound = 1s;
  const auto ticket = waits.start("/share", [bound] {
    const auto end = std::chrono::steady_clock::now() + 3 * bound;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      DriveWaits::beat();
    }
  });
  ASSERT_TRUE(ticket.ours);
  EXPECT_EQ(DriveWaits::wait(ticket, DriveWaits::kNoDeadline, bound), DriveWaits::Waited::Ended);
}

TEST(DriveWaitsTest, ADriveThatGivesNoAnswerIsSilentAndCancelEndsAWait) {
  DriveWaits waits;
  auto gate = std::make_shared<Gate>();
  const auto ticket = waits.start("/share", [gate] { gate->wait(); });
  EXPECT_EQ(DriveWaits::wait(ticket, DriveWaits::kNoDeadline, 100ms), DriveWaits::Waited::Silent);
  EXPECT_TRUE(DriveWaits::silent(ticket, 100ms));

  // A command waits however long the drive is silent, until its player cancels.
  client::CancelFlag cancel;
  std::thread canceller([cancel] { cancel.cancel(); });
  EXPECT_EQ(DriveWaits::wait(ticket, DriveWaits::kNoDeadline, DriveWaits::Clock::duration::max(), &cancel),
            DriveWaits::Waited::Cancelled);
  canceller.join();

  // Later work under the same key waits behind the silent one, and runs once it ends.
  bool ran = false;
  std::thread opener([gate] { gate->open(); });
  EXPECT_EQ(waits.run("/share", DriveWaits::kNoDeadline, DriveWaits::Clock::duration::max(), [&ran] { ran = true; }),
            DriveWaits::Waited::Ended);
  opener.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace playvane::engine
