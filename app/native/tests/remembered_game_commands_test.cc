// Commands on a game the launcher shows from memory, its library's drive not answering since the
// start (an exFAT drive whose FUSE driver is stopped): as Play and the jobs do, the uninstall and
// its listing of extra files wait for the drive, show that they wait (the snapshot's drive_waits),
// and the player's Cancel ends the wait with "Cancelled." and changes nothing. The drive needs the
// namespace of testing/in_own_mount_namespace.sh (ctest runs this there); elsewhere it skips.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "playvane/client/state_files.h"
#include "jobs_fixture.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_drive_work.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/refresh.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/image_drive.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using engine::test::wait_until;
using playvane::testing::ImageDrive;

constexpr std::chrono::seconds kPatience{60};
// A wait for a drive shows within a moment (kShowDriveWaitAfter); this is generous.
constexpr std::chrono::seconds kShownBound{10};

class RememberedGameCommandsTest : public CommandTest {
 protected:
  RememberedGameCommandsTest() : api("PLAYVANE_API", service.url().c_str()) {}

  playvane::testing::FakeService service;
  ScopedEnv api;
};

struct Sent {
  std::shared_ptr<std::promise<Answer>> answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
};

TEST_F(RememberedGameCommandsTest, UninstallOfARememberedGameWaitsForItsDriveAndCancelEndsIt) {
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("far", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "far", false}}, options);

  const fs::path library = data_dir() / "library";
  const fs::path share = tmp.path() / "share";
  fs::create_directories(share);
  ImageDrive drive(share, ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off, tmp.path() / "share.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  playvane::testing::write_bytes(data_dir() / "settings.json",
                                 nlohmann::json{{"api_url", service.url()},
                                                {"libraries", {library.string(), share.string()}}}.dump());

  // An earlier start: "far" installed into the share, and read there, so the launcher remembers it.
  {
    auto earlier = make_engine(quiet_options());
    ASSERT_TRUE(earlier);
    const auto claimed = engine::claim_library_at(share);
    ASSERT_TRUE(claimed) << claimed.error();
    engine::run_refresh(earlier, true);
    earlier->update_state([&](engine::EngineState& s) {
      if (auto* g = engine::find_game(s, "far")) g->install_target = claimed.value();
    });
    const auto begun = engine::begin_job(earlier, "far", engine::JobKind::Install);
    ASSERT_TRUE(begun) << begun.error();
    ASSERT_TRUE(wait_until([&] {
      return earlier->read_state([](const engine::EngineState& s) {
        const auto* g = engine::find_game(s, "far");
        return g && g->installed_version == "1" && !g->job;
      });
    }, kPatience));
    engine::rescan_libraries(earlier);
    earlier->shutdown(std::chrono::seconds(30));
  }

  auto stopped = drive.stop_driver();
  ASSERT_TRUE(stopped.stopped());
  engine::EngineOptions launcher = quiet_options();
  launcher.drive_answer_bound = engine::EngineOptions{}.drive_answer_bound;
  launcher.scan_wait = engine::EngineOptions{}.scan_wait;
  launcher.remembered_grace = engine::EngineOptions{}.remembered_grace;
  auto engine = start(launcher);
  ASSERT_TRUE(engine);
  const auto remembered = [&] {
    return engine->read_state([&](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "far");
      return g && g->remembered && g->installed && g->installed->path == share && g->claim == engine::GameClaim::None;
    });
  };
  ASSERT_TRUE(remembered()) << "the launcher did not show the game from memory";

  const auto shown_wait = [&](const std::string& command) {
    return wait_until([&] {
      return engine->read_state([&](const engine::EngineState& s) {
        for (const auto& w : s.drive_waits) {
          if (w.command == command && w.slug == "far" && w.library == share.string()) return true;
        }
        return false;
      });
    }, kShownBound);
  };
  // Each command as the page sends it, then the player's Cancel of the game's waits.
  for (const std::string command : {"uninstall_extras", "uninstall"}) {
    SCOPED_TRACE(command);
    Sent sent;
    const nlohmann::json args = command == "uninstall" ? nlohmann::json{{"slug", "far"}, {"deleteExtras", false}}
                                                       : nlohmann::json{{"slug", "far"}};
    ASSERT_TRUE(dispatcher().invoke_handler(command, CommandArgs::from_json(args.dump()),
                                            [answered = sent.answered](Answer a) { answered->set_value(std::move(a)); }));
    EXPECT_TRUE(shown_wait(command)) << command << " on a game whose drive does not answer showed no wait for the drive";
    EXPECT_EQ(outcome(call("cancel", R"({"slug":"far"})")), "ok:null");
    ASSERT_EQ(sent.answer.wait_for(kShownBound), std::future_status::ready)
        << command << " did not end on Cancel while the drive did not answer";
    EXPECT_EQ(outcome(sent.answer.get()), "err:Cancelled.");
    EXPECT_TRUE(remembered()) << "a cancelled " << command << " changed the game";
  }
  // Nothing was deleted once the drive answers.
  stopped.resume();
  EXPECT_TRUE(fs::exists(share / "games" / "far" / "run.sh"));
  EXPECT_TRUE(fs::exists(share / "state" / "far" / "install.json"));
}


// set_channel on a game shown from memory, sent while its drive does not answer: once the drive
// answers, the answer, the list and install.json all hold the new branch, whichever of the switch
// and the library's late read is merged last.
TEST_F(RememberedGameCommandsTest, ABranchSwitchOfARememberedGameStaysOnceTheReadComesIn) {
  playvane::testing::PublishOptions stable;
  stable.launch = "run.sh";
  playvane::testing::PublishOptions beta = stable;
  beta.channel = "beta";
  service.publish("far", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, stable);
  service.publish("far", "2", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, beta);

  const fs::path library = data_dir() / "library";
  const fs::path share = tmp.path() / "share";
  fs::create_directories(share);
  ImageDrive drive(share, ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off, tmp.path() / "share.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  playvane::testing::write_bytes(data_dir() / "settings.json",
                                 nlohmann::json{{"api_url", service.url()},
                                                {"libraries", {library.string(), share.string()}}}.dump());
  {
    auto earlier = make_engine(quiet_options());
    ASSERT_TRUE(earlier);
    const auto claimed = engine::claim_library_at(share);
    ASSERT_TRUE(claimed) << claimed.error();
    engine::run_refresh(earlier, true);
    earlier->update_state([&](engine::EngineState& s) {
      if (auto* g = engine::find_game(s, "far")) g->install_target = claimed.value();
    });
    ASSERT_TRUE(engine::begin_job(earlier, "far", engine::JobKind::Install));
    ASSERT_TRUE(wait_until([&] {
      return earlier->read_state([](const engine::EngineState& s) {
        const auto* g = engine::find_game(s, "far");
        return g && g->installed_version == "1" && !g->job;
      });
    }, kPatience));
    engine::rescan_libraries(earlier);
    earlier->shutdown(std::chrono::seconds(30));
  }

  auto stopped = drive.stop_driver();
  ASSERT_TRUE(stopped.stopped());
  engine::EngineOptions launcher = quiet_options();
  launcher.drive_answer_bound = engine::EngineOptions{}.drive_answer_bound;
  launcher.scan_wait = engine::EngineOptions{}.scan_wait;
  launcher.remembered_grace = engine::EngineOptions{}.remembered_grace;
  launcher.refresh_drive_wait = std::chrono::milliseconds(200);
  auto engine = start(launcher);
  ASSERT_TRUE(engine);
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  ASSERT_TRUE(engine->read_state([](const engine::EngineState& s) {
    const auto* g = engine::find_game(s, "far");
    return g && g->remembered && g->channels.contains("beta");
  })) << "the game is not shown from memory with its branches";

  Sent sent;
  ASSERT_TRUE(dispatcher().invoke_handler("set_channel", CommandArgs::from_json(R"({"slug":"far","channel":"beta"})"),
                                          [answered = sent.answered](Answer a) { answered->set_value(std::move(a)); }));
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) { return !s.drive_waits.empty(); });
  }, kShownBound)) << "set_channel showed no wait for the drive";
  stopped.resume();  // the drive answers
  ASSERT_EQ(sent.answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(outcome(sent.answer.get()), "ok:null");
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) { return !engine::find_game(s, "far")->remembered; });
  }, kPatience));
  auto stored = client::read_install_state(share / "state" / "far");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->channel, "beta");
  EXPECT_EQ(engine->read_state([](const engine::EngineState& s) { return engine::find_game(s, "far")->channel; }),
            "beta")
      << "the list shows another branch than the answer and install.json";
}


// The player uninstalls the last game of a library, then removes the library: the commands are
// judged in the order sent, so the removal waits for the uninstall (the drive stopped meanwhile,
// as a slow one would take its time) and goes through: the removal waits for the uninstalls under
// way in its library. A failure says whether the drive's FUSE driver still ran, and shows its log:
// a call fails with "Software caused connection abort" only once the driver let go of the drive.
TEST_F(RememberedGameCommandsTest, ARemovalSentAfterTheLastGamesUninstallWaitsForIt) {
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("far", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "far", false}}, options);
  const fs::path share = tmp.path() / "share";
  fs::create_directories(share);
  ImageDrive drive(share, ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off, tmp.path() / "share.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  auto engine = start();
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", share.string()}}.dump())), "ok:null");
  ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", "far"}, {"library", share.string()}}.dump())), "ok:null");
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "far");
      return g && g->installed_version && !g->job;
    });
  }, kPatience));

  Sent uninstalled, removed;
  {
    auto stopped = drive.stop_driver();
    ASSERT_TRUE(stopped.stopped());
    ASSERT_TRUE(dispatcher().invoke_handler("uninstall", CommandArgs::from_json(R"({"slug":"far","deleteExtras":false})"),
                                            [a = uninstalled.answered](Answer x) { a->set_value(std::move(x)); }));
    ASSERT_TRUE(dispatcher().invoke_handler("remove_library",
                                            CommandArgs::from_json(nlohmann::json{{"path", share.string()}}.dump()),
                                            [a = removed.answered](Answer x) { a->set_value(std::move(x)); }));
    // Whatever the removal answers while the drive is stopped, it answers it for good.
    (void)removed.answer.wait_for(std::chrono::seconds(2));
  }
  ASSERT_EQ(uninstalled.answer.wait_for(kPatience), std::future_status::ready) << drive.driver_report();
  EXPECT_EQ(outcome(uninstalled.answer.get()), "ok:null") << drive.driver_report();
  ASSERT_EQ(removed.answer.wait_for(kPatience), std::future_status::ready) << drive.driver_report();
  EXPECT_EQ(outcome(removed.answer.get()), "ok:null")
      << "the removal sent after the uninstall was judged before it\n" << drive.driver_report();
}

}  // namespace
}  // namespace playvane::app::test
