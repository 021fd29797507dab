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
#include "playvane/core/manifest.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_drive_work.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/refresh.h"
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

// The bound for one call is 3 s, far above what one call takes even on a loaded machine; each call
// is answered after 10 ms, and the read of the library's games takes longer than the bound.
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
  options.drive_answer_bound = std::chrono::seconds(3);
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


// A library whose read comes in after the catalogue (the start went on without it, and the first
// refresh listed its games meanwhile): its games are adopted by the catalogue's entries without
// any read of its slow drive while the table is held, so a snapshot (the window's thread) never
// waits for that drive.
TEST_F(LongReadTest, ALateReadAdoptedByTheCatalogueHoldsTheTableOnlyBriefly) {
  const fs::path root = tmp.mkdir("share");
  const SlowDrive drive(root, milliseconds(10), SlowDrive::KernelCache::Off);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path share = root / "Playvane";
  install_games(drive.backing_folder() / "Playvane");
  if (HasFatalFailure()) return;
  fs::remove_all(data_dir());  // nothing remembered: the games come only with the read

  EngineOptions options = quiet_options();
  options.scan_wait = milliseconds(100);  // the start goes on without the share's read
  const auto engine = start_engine(options, {share.string()});
  ASSERT_TRUE(engine);
  ASSERT_FALSE(game(*engine, slug_of(0))) << "the read came in with the start: the test needs it late";

  // The window's thread: every snapshot takes the table's lock.
  std::atomic<bool> sampling{true};
  std::atomic<long long> longest_ms{0};
  std::thread sampler([&] {
    while (sampling) {
      const auto asked = steady_clock::now();
      (void)engine->read_state([](const EngineState& s) { return s.games.size(); });
      const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked).count();
      if (took > longest_ms) longest_ms = took;
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  struct JoinAtEnd {
    std::atomic<bool>& sampling;
    std::thread& sampler;
    ~JoinAtEnd() {
      sampling = false;
      sampler.join();
    }
  } join_at_end{sampling, sampler};
  run_refresh(engine, true);  // the catalogue lists the share's games
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (int i = 0; i < kGames; ++i) {
          const auto g = game(*engine, slug_of(i));
          if (!g || !g->installed || g->installed->path != share || g->installed_version != "1") return false;
        }
        return true;
      },
      kPatience))
      << "the share's games were not listed as installed once its read came in";
  sampling = false;
  // Far above a snapshot's own cost, so that a loaded machine does not fail it; far below the
  // seconds that reading the share's games under the lock takes.
  EXPECT_LT(longest_ms.load(), 500) << "the table was held " << longest_ms.load()
                                    << " ms while the late read of the slow share was merged";
}


// The longest hold of the table's lock (every snapshot takes it, the window's among them) while
// `sampling`, sampled from a thread of its own as the window's thread would take it.
class LockHolds {
 public:
  explicit LockHolds(Engine& engine)
      : sampler_([this, &engine] {
          while (sampling_) {
            const auto asked = steady_clock::now();
            (void)engine.read_state([](const EngineState& s) { return s.games.size(); });
            const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - asked).count();
            if (took > longest_ms_) longest_ms_ = took;
            std::this_thread::sleep_for(milliseconds(2));
          }
        }) {}
  ~LockHolds() { stop(); }
  LockHolds(const LockHolds&) = delete;
  LockHolds& operator=(const LockHolds&) = delete;
  long long stop() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
    return longest_ms_;
  }

 private:
  std::atomic<bool> sampling_{true};
  std::atomic<long long> longest_ms_{0};
  std::thread sampler_;
};

// A game of the share as a launcher left it: its records and its files, written into the share's
// own folder.
void leave_game(const fs::path& backing, const std::string& slug, const std::vector<std::string>& files) {
  core::Manifest manifest;
  manifest.game = slug;
  manifest.version = "1";
  for (const auto& path : files) {
    write_bytes(backing / "games" / slug / path, slug);
    manifest.files.push_back({path, slug.size(), std::string(64, 'a'), false, {}});
  }
  write_bytes(backing / "state" / slug / "install.json", "{\"game\":\"" + slug + "\",\"channel\":\"main\"}");
  write_bytes(backing / "state" / slug / "manifest.json", core::manifest_to_json(manifest));
}

// An uninstall ends in another library while the share's first read is out: the share's games,
// read before that uninstall, are read again before they join the table, and never while the
// table's lock is held.
TEST_F(LongReadTest, ALateReadMergedAfterAnUninstallHoldsTheTableOnlyBriefly) {
  constexpr int kShareGames = 40;
  const fs::path root = tmp.mkdir("share");
  const SlowDrive drive(root, milliseconds(10), SlowDrive::KernelCache::Off);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path share = root / "Playvane";
  const fs::path backing = drive.backing_folder() / "Playvane";
  write_bytes(backing / "library.json", "{\"format\":1,\"id\":\"lib-share\"}");
  for (int i = 0; i < kShareGames; ++i) leave_game(backing, slug_of(i), {"run.sh"});
  write_bytes(library() / "library.json", "{\"format\":1,\"id\":\"lib-home\"}");
  leave_game(library(), "home", {"run.sh"});
  fs::remove_all(data_dir());  // nothing remembered: the share's games come only with its read

  EngineOptions options = quiet_options();
  options.scan_wait = milliseconds(100);  // the start goes on without the share's read
  const auto engine = start_engine(options, {library().string(), share.string()});
  ASSERT_TRUE(engine);
  // A loaded machine may leave the home library's read out past the start's wait too: its game
  // joins the table when it comes.
  ASSERT_TRUE(test::wait_until([&] { const auto g = game(*engine, "home"); return g && g->installed; }, kPatience))
      << "the home library's game was never listed";
  LockHolds holds(*engine);
  const auto uninstalled = uninstall_game(engine, "home", false);
  ASSERT_TRUE(uninstalled) << uninstalled.error();
  ASSERT_FALSE(game(*engine, slug_of(0))) << "the share's read came in before the uninstall ended: the test needs it later";
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (int i = 0; i < kShareGames; ++i) {
          const auto g = game(*engine, slug_of(i));
          if (!g || !g->installed || g->installed->path != share) return false;
        }
        return true;
      },
      kPatience))
      << "the share's games were not listed once its read came in";
  const long long longest_ms = holds.stop();
  // Far above a snapshot's own cost, so that a loaded machine does not fail it; far below the
  // seconds that reading the share's games again under the lock takes (bench/README.md).
  EXPECT_LT(longest_ms, 1000) << "the table was held " << longest_ms
                              << " ms while the late read of the slow share was merged after an uninstall";
}

// An uninstall of a game of many files killed just after its mark, on a share that answers every
// call late: the start finishes it, and although the whole takes far longer than the bound for
// one call, the share, which answered every call, never shows as not answering.
TEST_F(LongReadTest, AKilledUninstallOfManyFilesOnASlowShareNeverShowsItAsNotAnswering) {
  constexpr int kFiles = 1000;
  const fs::path root = tmp.mkdir("share");
  const SlowDrive drive(root, milliseconds(5), SlowDrive::KernelCache::Kept);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path share = root / "Playvane";
  const fs::path backing = drive.backing_folder() / "Playvane";
  write_bytes(backing / "library.json", "{\"format\":1,\"id\":\"lib-share\"}");
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back("data/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".bin");
  leave_game(backing, "many", files);
  // What the uninstall left when it was killed right after its mark: install.json renamed to it.
  fs::rename(backing / "state" / "many" / "install.json", backing / "state" / "many" / "uninstalling");

  EngineOptions options = quiet_options();
  options.drive_answer_bound = std::chrono::seconds(3);
  options.scan_wait = kPatience;
  const auto began = steady_clock::now();
  const auto engine = start_engine(options, {share.string()});
  ASSERT_TRUE(engine);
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
  struct JoinAtEnd {
    std::atomic<bool>& sampling;
    std::thread& sampler;
    ~JoinAtEnd() {
      sampling = false;
      sampler.join();
    }
  } join_at_end{sampling, sampler};
  const bool finished = test::wait_until(
      [&] { return !fs::exists(backing / "state" / "many") && !fs::exists(backing / "games" / "many"); }, kPatience);
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began);
  sampling = false;
  ASSERT_TRUE(finished) << "the killed uninstall was not finished in " << kPatience.count() << " min";
  EXPECT_FALSE(shown_not_answering) << "the share, whose every call was answered within 5 ms, showed as not "
                                    << "answering while the killed uninstall was finished (" << took.count() << " ms)";
  // Meaningful only where the finish outlasted the bound.
  EXPECT_GT(took, options.drive_answer_bound) << "the finish was quicker than the bound: more files are needed";
}

}  // namespace
}  // namespace playvane::engine
