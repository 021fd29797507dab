// Whether a library's drive answers is what that drive does now, asked of the drive itself: work
// that runs long (an uninstall blocked on another drive through a link, the deletion of many files
// on a slow share) never shows a library as not answering, a drive that answers again shows so at
// once, and a drive that answers within the bound (a disk spinning up) is never let go of. Through
// the real dispatcher, with an exFAT drive whose driver is stopped and our slow FUSE drive.
//
// The drives need the namespace of testing/in_own_mount_namespace.sh (ctest runs this there);
// elsewhere the tests skip.
#include <atomic>
#include <thread>

#include "drive_commands_fixture.h"
#include "playvane/client/game_dirs.h"
#include "playvane/testing/slow_drive.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::wait_until;
using playvane::testing::SlowDrive;

// Counts, on a thread of its own, the times the library at `library` shows as not answering, until
// it ends.
class AnsweringSamples {
 public:
  AnsweringSamples(engine::Engine& engine, fs::path library)
      : sampler_([this, &engine, library = std::move(library)] {
          while (sampling_) {
            ++samples_;
            if (answering(engine, library) == false) ++not_answering_;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~AnsweringSamples() { stop(); }
  void stop() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
  }
  int samples() const { return samples_; }
  int not_answering() const { return not_answering_; }

 private:
  std::atomic<bool> sampling_{true};
  std::atomic<int> samples_{0};
  std::atomic<int> not_answering_{0};
  std::thread sampler_;
};

using DriveAnsweringTest = DriveCommandsTest;

// "far" lives in the first library, its folder moved by the player onto the exFAT drive and linked
// back; the drive stops. Its uninstall blocks on that drive, far longer than the bound, while the
// library's own drive answers: the library stays answering, an install into it answers at once,
// and after Cancel nothing offers to let the library or its other game go.
TEST_F(DriveAnsweringTest, AnUninstallBlockedBehindALinkLeavesItsLibraryAnswering) {
  constexpr auto kBound = std::chrono::seconds(2);
  auto engine = start_launcher([&](engine::EngineOptions& o) { o.drive_answer_bound = kBound; });
  publish({"far", "near", "other"});
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  first = data_dir() / "library";
  for (const char* slug : {"far", "near"}) {
    ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", slug}}.dump())), "ok:null");
    ASSERT_TRUE(installed(*engine, slug));
  }
  if (!move_onto_far_drive("far")) GTEST_SKIP() << drive->error();
  const fs::path far_drive = tmp.path() / "far-drive";
  const auto far = client::game_dirs(first, "far").value();

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto uninstall = send("uninstall", {{"slug", "far"}, {"deleteExtras", false}});
  const auto waiting = shown_wait(*engine, "uninstall", first);
  ASSERT_TRUE(waiting) << "the uninstall did not show that it waits; shown: " << shown_waits(*engine);
  EXPECT_FALSE(wait_until([&] { return answering(*engine, first) == false; }, 3 * kBound))
      << "the library showed as not answering while only the far drive was stopped";
  auto install = send("install", {{"slug", "other"}});
  EXPECT_EQ(answer_of(*install, kAnswerBound), "ok:null") << "waits shown: " << shown_waits(*engine);
  EXPECT_TRUE(installed(*engine, "other"));

  ASSERT_EQ(outcome(call("cancel", nlohmann::json{{"wait", *waiting}}.dump())), "ok:null");
  EXPECT_EQ(answer_of(*uninstall, kAnswerBound),
            "err:Cancelled. Nothing was deleted yet, but the uninstall had begun, so it ends once the game's drive "
            "answers.");
  EXPECT_EQ(answering(*engine, first), true);
  EXPECT_EQ(outcome(call("forget_game", R"({"slug":"near"})", kAnswerBound)),
            "err:Its drive answers: uninstall it instead.");

  // The far drive answers again: the uninstall ends, the link alone removed.
  stopped.resume();
  EXPECT_TRUE(wait_until([&] { return !fs::is_symlink(far.install_dir); }, kPatience));
  EXPECT_TRUE(fs::exists(far_drive / "far" / "run.sh")) << "the link's target was not kept";
}

// A library's drive stops while an install into it waits, long enough to show as not answering; the
// player cancels. The drive then answers again: the library shows answering at once, not at the
// next scan, and a removal of it is refused as for any library that holds games.
TEST_F(DriveAnsweringTest, ALibraryShowsAnsweringAgainAsSoonAsItsDriveAnswers) {
  auto engine = start_launcher([](engine::EngineOptions& o) { o.drive_answer_bound = std::chrono::seconds(1); });
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto install = send("install", {{"slug", "near"}, {"library", second.string()}});
  const auto waiting = shown_wait(*engine, "install");
  ASSERT_TRUE(waiting) << "the install did not show that it waits; shown: " << shown_waits(*engine);
  ASSERT_TRUE(wait_until([&] { return answering(*engine, second) == false; }, kPatience))
      << "the stopped drive never showed as not answering";
  ASSERT_EQ(outcome(call("cancel", nlohmann::json{{"wait", *waiting}}.dump())), "ok:null");
  EXPECT_EQ(answer_of(*install, kAnswerBound), "err:Cancelled.");

  stopped.resume();
  EXPECT_TRUE(wait_until([&] { return answering(*engine, second) == true; }, kAnswerBound))
      << "the library still shows as not answering once its drive answered";
  EXPECT_EQ(outcome(call("remove_library", nlohmann::json{{"path", second.string()}}.dump())),
            "err:Uninstall the games in that library first.");
  EXPECT_EQ(outcome(call("forget_game", R"({"slug":"far"})")), "err:Its drive answers: uninstall it instead.");
  EXPECT_TRUE(installed(*engine, "far"));
}

// A disk spinning up answers after a few seconds, within the bound: the commands that let go of a
// drive that does not answer treat it as one that answers. A look still waiting is shown, and ends
// on Cancel with nothing let go.
TEST_F(DriveAnsweringTest, ADriveThatAnswersWithinTheBoundIsNeverLetGoOf) {
  auto engine = start_launcher([](engine::EngineOptions& o) {
    o.drive_answer_bound = std::chrono::seconds(30);
    // Shorter than the spin-up: the refresh's patience is no measure of a drive that answers.
    o.refresh_drive_wait = std::chrono::milliseconds(500);
  });
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();

  struct Row {
    std::string command;
    nlohmann::json args;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"remove_library", {{"path", second.string()}}, "err:Uninstall the games in that library first."},
      {"forget_game", {{"slug", "far"}}, "err:Its drive answers: uninstall it instead."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    {
      auto spinning = drive->stop_driver();
      ASSERT_TRUE(spinning.stopped());
      // The disk comes up a few seconds after it was asked.
      std::thread spin_up([&spinning] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        spinning.resume();
      });
      auto sent = send(row.command, row.args);
      EXPECT_EQ(answer_of(*sent), row.answer);
      spin_up.join();
    }
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    auto looking = send(row.command, row.args);
    const auto waiting = shown_wait(*engine, row.command);
    ASSERT_TRUE(waiting) << "the look at the drive was not shown; shown: " << shown_waits(*engine);
    ASSERT_EQ(outcome(call("cancel", nlohmann::json{{"wait", *waiting}}.dump())), "ok:null");
    EXPECT_EQ(answer_of(*looking, kAnswerBound), "err:Cancelled.");
    stopped.resume();
  }
  const auto libraries = listed(*engine);
  EXPECT_NE(std::find(libraries.begin(), libraries.end(), second.string()), libraries.end());
  EXPECT_TRUE(installed(*engine, "far"));
}

// A share that answers every call after 10 ms. The player uninstalls a game whose folder holds
// many files of the player's own, deleting them too: the folder's deletion takes many times the
// bound, and the share never shows as not answering. A removal sent meanwhile waits for the
// uninstall, then removes the library, which is empty by then: it never takes the way of a drive
// that does not answer.
TEST_F(DriveAnsweringTest, ALongDeletionOnASlowShareNeverShowsItAsNotAnswering) {
  constexpr auto kBound = std::chrono::seconds(2);
  constexpr int kOwnFiles = 150;
  const fs::path root = tmp.mkdir("share");
  const SlowDrive share_drive(root, std::chrono::milliseconds(10), SlowDrive::KernelCache::Off);
  if (!share_drive.mounted()) GTEST_SKIP() << share_drive.error();
  auto engine = start_launcher([&](engine::EngineOptions& o) { o.drive_answer_bound = kBound; });
  publish({"many"});
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  const fs::path share = root / "Playvane";
  fs::create_directories(share_drive.backing_folder() / "Playvane");
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", share.string()}}.dump())), "ok:null");
  ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", "many"}, {"library", share.string()}}.dump())), "ok:null");
  ASSERT_TRUE(installed(*engine, "many"));
  // The player's own files, written past the share so that the setup is quick.
  const fs::path own = share_drive.backing_folder() / "Playvane" / "games" / "many" / "saves";
  for (int i = 0; i < kOwnFiles; ++i) playvane::testing::write_bytes(own / (std::to_string(i) + ".sav"), "save");

  AnsweringSamples samples(*engine, share);
  const auto began = std::chrono::steady_clock::now();
  auto uninstall = send("uninstall", {{"slug", "many"}, {"deleteExtras", true}});
  ASSERT_TRUE(shown_wait(*engine, "uninstall", share)) << "shown: " << shown_waits(*engine);
  auto removal = send("remove_library", {{"path", share.string()}});
  EXPECT_EQ(answer_of(*uninstall), "ok:null");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(answer_of(*removal), "ok:null");
  const std::string told =
      engine->read_state([](const engine::EngineState& s) { return s.message ? s.message->text : std::string(); });
  EXPECT_EQ(told.find("isn't answering"), std::string::npos) << told;
  samples.stop();
  EXPECT_EQ(samples.not_answering(), 0) << "the share showed as not answering in " << samples.not_answering()
                                        << " of " << samples.samples() << " samples";
  EXPECT_FALSE(fs::exists(share / "games" / "many"));
  // Meaningful only where the deletion outlasted the bound.
  EXPECT_GT(took, 2 * kBound) << "the deletion was quicker than the bound: more files are needed";
}

}  // namespace
}  // namespace playvane::app::test
