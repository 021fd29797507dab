// Commands sent through the real dispatcher while one library's drive does not answer (an exFAT
// drive whose driver is stopped, as a share out of reach): a command waits for that drive only when
// it needs it, every such wait is listed in the snapshot's `drive_waits` and ends on Cancel, and a
// cancelled command changes nothing. Commands on the other libraries answer as usual.
//
// The drive needs the namespace of testing/in_own_mount_namespace.sh (ctest runs this there);
// elsewhere the tests skip.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "drive_commands_fixture.h"
#include "playvane/engine/game_files.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/image_drive.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using engine::test::wait_until;
using playvane::testing::ImageDrive;

using HeldDriveCommandsTest = DriveCommandsTest;

// A game read this session on a drive that then stops. The player sends its uninstall, the removal
// of its library, an install into the first library and set_default_library of the first. The
// install and set_default_library need nothing of the stopped drive and answer at once; the
// uninstall and the removal wait for it, shown. Either the player cancels them (true), which
// changes nothing once the drive answers, or they go through once it answers (false).
class HeldDriveRoundsTest : public HeldDriveCommandsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldDriveRoundsTest, AWaitForOneDriveHoldsUpNothingElseAndEndsOnCancel) {
  const bool cancel = GetParam();
  auto engine = start_launcher();
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto uninstall = send("uninstall", {{"slug", "far"}, {"deleteExtras", false}});
  auto removal = send("remove_library", {{"path", second.string()}});
  auto install = send("install", {{"slug", "near"}});
  auto set_default = send("set_default_library", {{"path", first.string()}});
  EXPECT_EQ(answer_of(*install, kAnswerBound), "ok:null") << "waits shown: " << shown_waits(*engine);
  EXPECT_EQ(answer_of(*set_default, kAnswerBound), "ok:null") << "waits shown: " << shown_waits(*engine);
  const auto uninstall_wait = shown_wait(*engine, "uninstall");
  const auto removal_wait = shown_wait(*engine, "remove_library");
  EXPECT_TRUE(uninstall_wait) << "the uninstall did not show that it waits; shown: " << shown_waits(*engine);
  EXPECT_TRUE(removal_wait) << "the removal did not show that it waits; shown: " << shown_waits(*engine);
  if (cancel) {
    ASSERT_EQ(outcome(call("cancel", nlohmann::json{{"wait", removal_wait.value_or(0)}}.dump())), "ok:null");
    EXPECT_EQ(answer_of(*removal, kAnswerBound), "err:Cancelled.");
    ASSERT_EQ(outcome(call("cancel", R"({"slug":"far"})")), "ok:null");
    EXPECT_EQ(answer_of(*uninstall, kAnswerBound), "err:Cancelled.");
  }
  stopped.resume();
  if (!cancel) {
    EXPECT_EQ(answer_of(*uninstall), "ok:null");
    EXPECT_EQ(answer_of(*removal), "ok:null");
  }
  ASSERT_TRUE(installed(*engine, "near"));

  const auto libraries = listed(*engine);
  EXPECT_EQ(libraries.front(), first.string());
  const bool second_listed = std::find(libraries.begin(), libraries.end(), second.string()) != libraries.end();
  if (cancel) {
    // Nothing of what was cancelled happened, once the drive answered either.
    EXPECT_TRUE(wait_until([&] {
      return engine->read_state([](const engine::EngineState& s) {
        const auto* g = engine::find_game(s, "far");
        return g && g->installed && g->claim == engine::GameClaim::None && s.drive_waits.empty();
      });
    }, kPatience)) << "the game was not left installed and idle; waits shown: " << shown_waits(*engine);
    EXPECT_TRUE(second_listed);
    EXPECT_TRUE(fs::exists(second / "games" / "far" / "run.sh"));
    EXPECT_TRUE(fs::exists(second / "state" / "far" / "install.json"));
  } else {
    EXPECT_FALSE(second_listed);
    EXPECT_FALSE(fs::exists(second / "games" / "far"));
    engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "far");
      ASSERT_TRUE(g);
      EXPECT_FALSE(g->installed);
      EXPECT_TRUE(s.drive_waits.empty());
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, HeldDriveRoundsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Cancelled" : "WaitedFor");
                         });

// A command waiting for its turn behind one that waits for a drive is shown, under the library it
// waits on, and the player's Cancel ends it: it answers "Cancelled.", changes nothing, and leaves
// its place, so a command sent after it on the first library answers at once.
TEST_F(HeldDriveCommandsTest, ACommandWaitingForItsTurnIsShownAndEndsOnCancel) {
  auto engine = start_launcher();
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto install = send("install", {{"slug", "near"}, {"library", second.string()}});
  ASSERT_TRUE(shown_wait(*engine, "install")) << "the install did not show that it waits for the drive";
  // Names the second library, so it waits for its turn behind the install.
  auto set_default = send("set_default_library", {{"path", second.string()}});
  const auto turn_wait = shown_wait(*engine, "set_default_library");
  ASSERT_TRUE(turn_wait) << "the wait for its turn was not shown; shown: " << shown_waits(*engine);
  // Names the first library, which set_default_library changes: it waits behind that.
  auto after = send("install", {{"slug", "other"}});
  ASSERT_EQ(outcome(call("cancel", nlohmann::json{{"wait", *turn_wait}}.dump())), "ok:null");
  EXPECT_EQ(answer_of(*set_default, kAnswerBound), "err:Cancelled.");
  EXPECT_EQ(answer_of(*after, kAnswerBound), "ok:null") << "the command after the cancelled one kept waiting";
  EXPECT_EQ(listed(*engine).front(), first.string()) << "the cancelled command changed the default library";

  ASSERT_EQ(outcome(call("cancel", R"({"slug":"near"})")), "ok:null");
  EXPECT_EQ(answer_of(*install, kAnswerBound), "err:Cancelled.");
  stopped.resume();
  EXPECT_EQ(listed(*engine).front(), first.string());
  EXPECT_TRUE(wait_until([&] { return engine->read_state([](const engine::EngineState& s) { return s.drive_waits.empty(); }); },
                         kPatience))
      << shown_waits(*engine);
}

// The drive stops right after the uninstall's first file is deleted: its deletion has begun and
// cannot stop half-way.
std::atomic<const ImageDrive*> drive_to_stop{nullptr};
std::unique_ptr<ImageDrive::StoppedDriver> stopped_deleting;
std::atomic<bool> deletion_reached{false};  // stopped_deleting is set

void stop_at_first_deletion(engine::UninstallStep step, const client::GameDirs&) {
  if (step != engine::UninstallStep::FileDeleted) return;
  if (const ImageDrive* drive = drive_to_stop.exchange(nullptr)) {
    stopped_deleting.reset(new ImageDrive::StoppedDriver(drive->stop_driver()));
    deletion_reached.store(true);
  }
}

// An uninstall cancelled once a file of the game was deleted says that it goes on, and the game shows
// as being uninstalled; once the drive answers, the deletion ends and the game shows uninstalled.
TEST_F(HeldDriveCommandsTest, AnUninstallCancelledWhileDeletingSaysSoAndEndsWhenTheDriveAnswers) {
  auto engine = start_launcher();
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();
  struct Unhook {
    ~Unhook() {
      engine::uninstall_step_seen.store(nullptr);
      drive_to_stop.store(nullptr);
      if (deletion_reached.exchange(false)) stopped_deleting.reset();
    }
  } unhook;
  drive_to_stop.store(&*drive);
  engine::uninstall_step_seen.store(&stop_at_first_deletion);

  auto uninstall = send("uninstall", {{"slug", "far"}, {"deleteExtras", false}});
  ASSERT_TRUE(wait_until([] { return deletion_reached.load(); }, kPatience));
  ASSERT_TRUE(stopped_deleting->stopped());
  ASSERT_TRUE(shown_wait(*engine, "uninstall")) << "the deletion did not show that it waits; shown: "
                                                << shown_waits(*engine);
  ASSERT_EQ(outcome(call("cancel", R"({"slug":"far"})")), "ok:null");
  EXPECT_EQ(answer_of(*uninstall, kAnswerBound),
            "err:Cancelled. The game's files were already being deleted, so the uninstall ends once its drive answers.");
  engine->read_state([](const engine::EngineState& s) {
    const auto* g = engine::find_game(s, "far");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->claim, engine::GameClaim::Uninstall) << "the game is not shown as being uninstalled";
  });

  stopped_deleting->resume();
  EXPECT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "far");
      return g && !g->installed && g->claim == engine::GameClaim::None && s.drive_waits.empty();
    });
  }, kPatience)) << "the game did not show uninstalled once its deletion ended";
  EXPECT_FALSE(fs::exists(second / "games" / "far"));
  EXPECT_FALSE(fs::exists(second / "state" / "far"));
}

}  // namespace
}  // namespace playvane::app::test
