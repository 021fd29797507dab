// A library whose drive answers every call, late, but holds enough games that reading them all
// takes longer than the bound for one call: the drive answers, so the library is never shown as
// not answering, the start waits for its read (it has nothing remembered yet), and a command that
// names it while the read is out is never told it isn't answering. Our slow FUSE drive with the
// kernel keeping nothing, so every call reaches it; in the namespace of
// testing/in_own_mount_namespace.sh (ctest runs it there), elsewhere it skips.
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "jobs_fixture.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_scan.h"
#include "playvane/testing/slow_drive.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using playvane::testing::FileSpec;
using playvane::testing::SlowDrive;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::chrono::minutes kPatience{3};

class LongReadTest : public JobsTest {
 protected:
  static constexpr int kGames = 12;
  static std::string slug_of(int i) { return "game-" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

  // The games installed into `backing` (the share's own files) at once, through an engine of their own.
  void install_games(const fs::path& backing) {
    auto installing = start_engine(quiet_options(), {backing.string()});
    const auto claimed = claim_library_at(backing);
    ASSERT_TRUE(claimed) << claimed.error();
    for (int i = 0; i < kGames; ++i) {
      const std::string slug = slug_of(i);
      service.publish(slug, "1", std::vector<FileSpec>{{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", slug}},
                      launch_options("run.sh"));
      add_catalogue_game(*installing, slug);
      installing->update_state([&](EngineState& s) { find_game(s, slug)->install_target = claimed.value(); });
      const auto begun = begin_job(installing, slug, JobKind::Install);
      ASSERT_TRUE(begun) << slug << ": " << begun.error();
      ASSERT_TRUE(wait_idle(*installing, slug, kPatience));
      ASSERT_FALSE(game(*installing, slug)->error) << slug << ": " << *game(*installing, slug)->error;
    }
    installing->shutdown();
  }
};

// The bound for one call is 1 s; each call is answered after 10 ms, and the read of the library's
// games takes several seconds.
TEST_F(LongReadTest, ALibraryWhoseReadTakesLongerThanTheBoundButAnswersEveryCallIsAnswering) {
  const fs::path root = tmp.mkdir("share");
  const SlowDrive drive(root, milliseconds(10), SlowDrive::KernelCache::Off);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path share = root / "Playvane";
  install_games(drive.backing_folder() / "Playvane");
  if (HasFatalFailure()) return;
  // Another data folder: nothing is remembered of the share, so the start waits for its read.
  fs::remove_all(data_dir());

  EngineOptions options = quiet_options();
  options.drive_answer_bound = std::chrono::seconds(1);
  options.scan_wait = kPatience;
  const auto began = steady_clock::now();
  const auto engine = start_engine(options, {share.string()});
  ASSERT_TRUE(engine);
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began);
  const auto status = engine->read_state([&](const EngineState& s) -> std::optional<LibraryStatus> {
    for (const auto& l : s.libraries) {
      if (l.path == share.string()) return l;
    }
    return std::nullopt;
  });
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->answering) << "the share, whose every call was answered within 10 ms, showed as not answering "
                                 << "after a start of " << took.count() << " ms";
  EXPECT_FALSE(status->reading) << "the start did not wait for the share's read (" << took.count() << " ms)";
  for (int i = 0; i < kGames; ++i) {
    const auto g = game(*engine, slug_of(i));
    EXPECT_TRUE(g && g->installed && g->installed->path == share) << slug_of(i) << " is not listed in the share";
  }
  // Meaningful only where the read outlasted the bound.
  EXPECT_GT(took, options.drive_answer_bound) << "the read was quicker than the bound: more games are needed";

  // A command naming the share while a read of it is out (the next scan's) waits for it, and the
  // share never shows as not answering meanwhile.
  std::atomic<bool> sampling{true};
  std::atomic<bool> shown_not_answering{false};
  std::thread sampler([&] {
    while (sampling) {
      if (engine->read_state([&](const EngineState& s) {
            for (const auto& l : s.libraries) {
              if (l.path == share.string() && !l.answering) return true;
            }
            return false;
          })) {
        shown_not_answering = true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  auto scan = std::async(std::launch::async, [&] { rescan_libraries(engine); });
  // Most often behind the scan's read; the command must pass either way.
  std::this_thread::sleep_for(milliseconds(100));
  const auto waited = wait_on_library_drive(*engine, share.string(), [] {}, nullptr);
  EXPECT_EQ(waited, DriveWaits::Waited::Ended);
  scan.get();
  sampling = false;
  sampler.join();
  EXPECT_FALSE(shown_not_answering) << "a command waiting behind the share's read marked it as not answering";
}

}  // namespace
}  // namespace playvane::engine
