// Work on a drive, and the judge of whether the drive answers: only a look at the drive that gets
// no answer for the bound makes it not answering, never how long the work runs; it answers again
// as soon as a look comes back, and Cancel ends a wait.
#include "playvane/engine/drive_waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace playvane::engine {
namespace {

using namespace std::chrono_literals;

// Holds whoever waits on it until the test lets it go, as a call to a drive that does not answer.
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
  void close() {
    std::lock_guard held(lock);
    opened = false;
  }
  void wait() {
    std::unique_lock held(lock);
    opened_cv.wait(held, [&] { return opened; });
  }
};

// A drive whose answers to our looks the test holds or lets go.
struct HeldDrive {
  std::shared_ptr<Gate> looks = std::make_shared<Gate>();
  HeldDrive() { looks->open(); }
  DriveWaits::Look look() {
    return [looks = looks](const std::string&) { looks->wait(); };
  }
};

// Waits, within a generous bound, until `holds` is true.
template <class F>
bool eventually(F holds) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(DriveWaitsTest, WorkThatRunsLongOnADriveThatAnswersNeverMakesItSilent) {
  HeldDrive drive;
  const auto bound = 2s;
  DriveWaits waits(bound, drive.look());
  // The work is held (as an uninstall blocked on another drive through a link) for many bounds,
  // while the drive itself answers every look.
  auto work = std::make_shared<Gate>();
  const auto ticket = waits.start("/library", [work] { work->wait(); });
  ASSERT_TRUE(ticket.ours);
  const auto until = DriveWaits::Clock::now() + 5s;
  EXPECT_EQ(DriveWaits::wait(ticket, until, bound), DriveWaits::Waited::Deadline);
  EXPECT_TRUE(waits.answering("/library"));
  EXPECT_EQ(waits.look("/library", DriveWaits::kNoDeadline, bound), DriveWaits::Waited::Ended);
  work->open();
  EXPECT_EQ(DriveWaits::wait(ticket, DriveWaits::kNoDeadline, bound), DriveWaits::Waited::Ended);
}

TEST(DriveWaitsTest, ADriveThatGivesNoAnswerIsSilentUntilALookComesBack) {
  HeldDrive drive;
  const auto bound = 300ms;
  DriveWaits waits(bound, drive.look());
  int told = 0;
  std::mutex told_lock;
  waits.on_answering_changed([&](const std::string&) {
    std::lock_guard held(told_lock);
    ++told;
  });
  drive.looks->close();
  auto work = std::make_shared<Gate>();
  const auto ticket = waits.start("/share", [work] { work->wait(); });
  EXPECT_EQ(DriveWaits::wait(ticket, DriveWaits::kNoDeadline, bound), DriveWaits::Waited::Silent);
  ASSERT_TRUE(eventually([&] { return !waits.answering("/share"); }));
  // Another key's drive is another drive.
  EXPECT_TRUE(waits.answering("/other"));

  // A command waits however long the drive is silent, until its player cancels.
  client::CancelFlag cancel;
  std::thread canceller([cancel] { cancel.cancel(); });
  EXPECT_EQ(DriveWaits::wait(ticket, DriveWaits::kNoDeadline, DriveWaits::Clock::duration::max(), &cancel),
            DriveWaits::Waited::Cancelled);
  canceller.join();
  // A look of a caller's own finds the look out silent, and does not wait past the bound.
  EXPECT_EQ(waits.look("/share", DriveWaits::kNoDeadline, bound), DriveWaits::Waited::Silent);

  // The drive wakes: its look comes back, and it answers again at once, its work still held.
  drive.looks->open();
  ASSERT_TRUE(eventually([&] { return waits.answering("/share"); }));
  {
    std::lock_guard held(told_lock);
    EXPECT_GE(told, 2);
  }
  // Later work under the same key waits behind the held one, and runs once it ends.
  bool ran = false;
  std::thread opener([work] { work->open(); });
  EXPECT_EQ(waits.run("/share", DriveWaits::kNoDeadline, DriveWaits::Clock::duration::max(), [&ran] { ran = true; }),
            DriveWaits::Waited::Ended);
  opener.join();
  EXPECT_TRUE(ran);
}

TEST(DriveWaitsTest, ALookAnsweredWithinTheBoundIsAnAnswer) {
  // A disk spinning up answers late, within the bound: it answers, and is never let go of.
  HeldDrive drive;
  const auto bound = 30s;
  DriveWaits waits(bound, drive.look());
  drive.looks->close();
  std::thread waker([looks = drive.looks] {
    std::this_thread::sleep_for(500ms);
    looks->open();
  });
  EXPECT_EQ(waits.look("/disk", DriveWaits::kNoDeadline, bound), DriveWaits::Waited::Ended);
  waker.join();
  EXPECT_TRUE(waits.answering("/disk"));
}

}  // namespace
}  // namespace playvane::engine
