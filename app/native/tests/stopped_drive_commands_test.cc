// The page's commands on a game whose drive does not answer (an exFAT drive mounted at the game's
// folder, its FUSE driver stopped): the call made on the main thread comes back at once, so the
// window keeps answering, and the answer comes once the drive answers again. The drive needs the
// namespace of testing/in_own_mount_namespace.sh (ctest runs this there); elsewhere it skips.
//
// Each call is made off the test's thread with a bound, and the drive answers again whichever way
// the test ends, so a call stuck there fails the test rather than hanging it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "jobs_fixture.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/image_drive.h"
#include "window_thread.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using engine::test::wait_until;
using playvane::testing::ImageDrive;

// Long enough for any step on a loaded machine; a step that waits on the stopped drive never ends.
constexpr std::chrono::seconds kPatience{60};
// A command that waits for a library's drive gives up within the engine's bound; this is generous.
constexpr std::chrono::seconds kAnswerBound{10};

class StoppedDriveCommandsTest : public CommandTest {
 protected:
  StoppedDriveCommandsTest() : api("PLAYVANE_API", service.url().c_str()) {}

  // The launcher with its own waits for drives but the refresh's (`refresh_drive_wait`, and the
  // bound on one call, `drive_answer_bound`, where given); "near"
  // installed at 1 in the default library, and "far" claimed with no build yet in a second library
  // on a drive of its own (what a first download stopped by a kill leaves), both in the table. Then
  // "near" has a build 2, and automatic downloads are on.
  std::shared_ptr<engine::Engine> start_with_a_stopped_download(
      std::chrono::milliseconds refresh_drive_wait,
      std::chrono::milliseconds drive_answer_bound = engine::EngineOptions{}.drive_answer_bound) {
    playvane::testing::PublishOptions options;
    options.launch = "run.sh";
    for (const char* slug : {"far", "near"}) {
      service.publish(slug, "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", slug, false}}, options);
    }
    engine::EngineOptions launcher = quiet_options();
    launcher.drive_answer_bound = drive_answer_bound;
    launcher.scan_wait = engine::EngineOptions{}.scan_wait;
    launcher.remembered_grace = engine::EngineOptions{}.remembered_grace;
    launcher.refresh_drive_wait = refresh_drive_wait;
    auto engine = start(launcher);
    // Off while the scene is set: the refresh would otherwise resume the claimed download at once.
    engine->update_state([](engine::EngineState& s) { s.settings.auto_download = false; });
    EXPECT_EQ(outcome(call("refresh")), "ok:null");
    EXPECT_EQ(outcome(call("install", R"({"slug":"near"})")), "ok:null");
    EXPECT_TRUE(wait_until([&] {
      const auto g = game(*engine, "near");
      return g && g->installed_version == "1" && !g->job;
    }));

    fs::create_directories(share());
    drive.emplace(share(), ImageDrive::Format::Exfat, 64u << 20, ImageDrive::KernelCache::Off, tmp.path() / "share.img");
    if (!drive->mounted()) return engine;
    EXPECT_EQ(outcome(call("add_library", nlohmann::json{{"path", share().string()}}.dump())), "ok:null");
    const auto dirs = client::game_dirs(share(), "far");
    EXPECT_TRUE(dirs);
    if (!dirs) return engine;
    fs::create_directories(dirs->state_dir);
    EXPECT_TRUE(client::write_install_state(dirs->state_dir, "far", "stable", "far"));
    EXPECT_EQ(outcome(call("refresh")), "ok:null");
    const auto far = game(*engine, "far");
    EXPECT_TRUE(far && far->installed && far->installed->path == share() && !far->installed_version && !far->job)
        << "the stopped download is not in the table as claimed with no build";

    service.publish("near", "2", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "near 2", false}}, options);
    engine->update_state([](engine::EngineState& s) { s.settings.auto_download = true; });
    return engine;
  }

  static std::optional<engine::GameEntry> game(const engine::Engine& engine, const std::string& slug) {
    return engine.read_state([&](const engine::EngineState& s) -> std::optional<engine::GameEntry> {
      const auto* g = engine::find_game(s, slug);
      return g ? std::optional<engine::GameEntry>(*g) : std::nullopt;
    });
  }
  static bool updated(const engine::Engine& engine) {
    const auto g = game(engine, "near");
    return g && g->installed_version == "2" && !g->job && !g->error;
  }
  fs::path share() const { return tmp.path() / "share"; }

  std::optional<ImageDrive> drive;

  playvane::testing::FakeService service;
  ScopedEnv api;
};

// One command sent as the page sends it, on a thread standing for the main one.
struct SentCommand {
  std::string name;
  std::future<void> returned;  // the dispatch came back to the main thread
  std::shared_ptr<std::promise<Answer>> answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
};

TEST_F(StoppedDriveCommandsTest, CommandsOnAGameWhoseDriveDoesNotAnswerLeaveTheMainThreadFree) {
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "data", false}}, options);
  auto engine = start();
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  ASSERT_EQ(outcome(call("install", R"({"slug":"demo"})")), "ok:null");
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "demo");
      return g && g->installed_version && !g->job;
    });
  }));

  // The player's move: the game's folder is now a drive of its own, mounted where the folder was.
  const fs::path folder = data_dir() / "library" / "games" / "demo";
  const fs::path held = tmp.path() / "held";
  fs::rename(folder, held);
  fs::create_directories(folder);
  ImageDrive drive(folder, ImageDrive::Format::Exfat, 64u << 20, ImageDrive::KernelCache::Off,
                   tmp.path() / "drive.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  for (const auto& entry : fs::directory_iterator(held)) {
    fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive);
  }

  std::vector<SentCommand> sent;  // after the stop: the drive answers before these are waited for
  {
    auto stopped = drive.stop_driver();
    ASSERT_TRUE(stopped.stopped());
    const std::string on_game = R"({"slug":"demo"})";
    const std::string on_folder = R"({"dir":")" + folder.string() + R"("})";
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"play", on_game},   {"uninstall_extras", on_game},       {"open_folder", on_game},
        {"repair", on_game}, {"launch_candidates", on_folder}};
    for (const auto& [name, args] : commands) {
      SentCommand& command = sent.emplace_back();
      command.name = name;
      command.returned = std::async(std::launch::async, [this, name, args, answered = command.answered] {
        dispatcher().invoke_handler(name, CommandArgs::from_json(args),
                                    [answered](Answer a) { answered->set_value(std::move(a)); });
      });
      EXPECT_EQ(command.returned.wait_for(kPatience), std::future_status::ready)
          << name << " held the main thread while the game's drive did not answer";
    }
    EXPECT_EQ(outcome(call("get_snapshot", "{}", kPatience)).substr(0, 3), "ok:")
        << "the snapshot did not answer while the game's drive did not";
  }
  for (auto& command : sent) {
    ASSERT_EQ(command.answer.wait_for(kPatience), std::future_status::ready)
        << command.name << " never answered once the drive answered again";
    EXPECT_TRUE(command.answer.get()) << command.name;
  }
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "demo");
      return g && !g->job && !g->running;
    });
  }));
}

// Every command of the table, sent while a second library's drive (exFAT, its driver stopped: a
// network share out of reach) and the default library's game's drive both do not answer: the main
// thread answers each within kWindowThreadBound. The commands that need neither drive answer as
// usual; the rest, those on the stopped library among them, wait for it and answer once the drives
// answer again. The library shows as not answering once a call there has been out longer than the
// engine's bound.
TEST_F(StoppedDriveCommandsTest, EveryCommandLeavesTheMainThreadFreeWhileALibrarysDriveAndAGamesDriveDoNotAnswer) {
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  for (const char* slug : {"demo", "far", "near"}) {
    service.publish(slug, "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", slug, false}}, options);
  }
  engine::EngineOptions launcher = quiet_options();
  launcher.drive_answer_bound = engine::EngineOptions{}.drive_answer_bound;
  launcher.scan_wait = engine::EngineOptions{}.scan_wait;
  launcher.remembered_grace = engine::EngineOptions{}.remembered_grace;
  auto engine = start(launcher);
  const auto installed = [&](const std::string& slug) {
    return wait_until([&] {
      return engine->read_state([&](const engine::EngineState& s) {
        const auto* g = engine::find_game(s, slug);
        return g && g->installed_version && !g->job;
      });
    });
  };
  ASSERT_EQ(outcome(call("refresh")), "ok:null");

  // The second library, on a drive of its own, holding "far".
  const fs::path share = tmp.path() / "share";
  fs::create_directories(share);
  // Room for an install, which keeps some free beside what it needs.
  ImageDrive share_drive(share, ImageDrive::Format::Exfat, 256u << 20, ImageDrive::KernelCache::Off,
                         tmp.path() / "share.img");
  if (!share_drive.mounted()) GTEST_SKIP() << share_drive.error();
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", share.string()}}.dump())), "ok:null");
  ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", "far"}, {"library", share.string()}}.dump())), "ok:null");
  ASSERT_TRUE(installed("far"));
  ASSERT_TRUE(fs::exists(share / "games" / "far" / "run.sh"));

  // "demo" in the default library, its folder then a drive of its own.
  ASSERT_EQ(outcome(call("install", R"({"slug":"demo"})")), "ok:null");
  ASSERT_TRUE(installed("demo"));
  const fs::path library = data_dir() / "library";
  const fs::path folder = library / "games" / "demo";
  const fs::path held = tmp.path() / "held";
  fs::rename(folder, held);
  fs::create_directories(folder);
  ImageDrive game_drive(folder, ImageDrive::Format::Exfat, 64u << 20, ImageDrive::KernelCache::Off,
                        tmp.path() / "game.img");
  if (!game_drive.mounted()) GTEST_SKIP() << game_drive.error();
  for (const auto& entry : fs::directory_iterator(held)) {
    fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive);
  }
  const fs::path other = tmp.path() / "other";
  const fs::path studio_build = tmp.path() / "build";
  fs::create_directories(studio_build);
  playvane::testing::write_bytes(studio_build / "run.sh", "#!/bin/sh\nexit 0\n");

  // Each command with its arguments and, for one that needs neither stopped drive or needs only
  // the library's, the answer it gives while they are stopped; the rest answer once they answer.
  struct Sent {
    std::string name;
    nlohmann::json args;
    std::optional<std::string> while_stopped;
  };
  const auto on = [](const char* slug) { return nlohmann::json{{"slug", slug}}; };
  const std::vector<Sent> table = {
      {"get_snapshot", {}, std::nullopt},
      {"refresh", {}, "ok:null"},
      {"install", {{"slug", "near"}, {"library", share.string()}}, std::nullopt},
      {"install", on("near"), "ok:null"},
      {"update", on("far"), std::nullopt},
      {"repair", on("demo"), std::nullopt},
      {"cancel", on("near"), "ok:null"},
      {"set_channel", {{"slug", "far"}, {"channel", "stable"}}, std::nullopt},
      {"open_folder", on("demo"), "ok:null"},
      {"uninstall_extras", on("far"), std::nullopt},
      {"forget_game", on("gone"), "err:Unknown game"},
      {"uninstall_extras", on("demo"), std::nullopt},
      {"add_library", {{"path", (share / "more").string()}}, std::nullopt},
      {"add_library", {{"path", other.string()}}, "ok:null"},
      {"set_default_library", {{"path", other.string()}}, "ok:null"},
      {"set_default_library", {{"path", library.string()}}, "ok:null"},
      {"remove_library", {{"path", other.string()}}, "ok:null"},
      {"pick_folder", {}, "ok:null"},
      {"play", on("far"), std::nullopt},
      {"close_game", on("far"), std::nullopt},
      {"force_close_game", on("demo"), std::nullopt},
      {"save_settings",
       {{"settings",
         {{"api_url", service.url()},
          {"libraries", {library.string(), share.string()}},
          {"check_interval_secs", 3600},
          {"auto_download", false}}}},
       "ok:null"},
      {"check_launcher_update", {}, std::nullopt},
      {"install_launcher_update", {}, std::nullopt},
      {"sign_in", {}, std::nullopt},
      {"cancel_sign_in", {}, "ok:null"},
      {"open_url", {{"url", "https://example.com/help"}}, "ok:null"},
      {"join_channel", {{"slug", "far"}, {"channel", "beta"}}, std::nullopt},
      {"studio_request", {{"method", "GET"}, {"path", "/api/me"}}, std::nullopt},
      {"publish_build", {{"game", "demo"}, {"dir", studio_build.string()}, {"version", "9"}, {"channel", "stable"}},
       std::nullopt},
      {"cancel_publish", {}, std::nullopt},
      {"clear_publish", {}, std::nullopt},
      {"launch_candidates", {{"dir", folder.string()}}, std::nullopt},
      {"sign_out", {}, "ok:null"},
      {"uninstall", {{"slug", "demo"}, {"deleteExtras", false}}, std::nullopt},
  };
  std::set<std::string> untried;
  for (const auto& spec : command_table()) untried.insert(std::string(spec.name));
  for (const auto& sent : table) untried.erase(sent.name);
  ASSERT_TRUE(untried.empty()) << "not sent: " << *untried.begin();

  std::vector<WindowThreadCall> sent;  // after the stops: the drives answer before these are waited for
  {
    auto library_stopped = share_drive.stop_driver();
    ASSERT_TRUE(library_stopped.stopped());
    auto game_stopped = game_drive.stop_driver();
    ASSERT_TRUE(game_stopped.stopped());
    for (const auto& [name, args, while_stopped] : table) {
      WindowThreadCall& command = sent.emplace_back(send_from_window_thread(dispatcher(), name, args.dump()));
      ASSERT_EQ(command.returned.wait_for(kPatience), std::future_status::ready)
          << command.name << " held the main thread while the drives did not answer";
      EXPECT_LT(*command.held, kWindowThreadBound)
          << command.name << " held the main thread for " << command.held_ms() << " ms";
      if (!while_stopped) continue;
      ASSERT_EQ(command.answer.wait_for(kAnswerBound), std::future_status::ready)
          << command.name << " did not answer in " << kAnswerBound.count() << " s while the drives did not";
      EXPECT_EQ(outcome(command.answer.get()), *while_stopped) << command.name;
    }
    nlohmann::json snapshot;
    EXPECT_TRUE(wait_until([&] {
      const Answer shown = call("get_snapshot", "{}", kAnswerBound);
      if (!shown) return false;
      snapshot = nlohmann::json::parse(shown.value(), nullptr, false);
      return snapshot.is_object() && snapshot["libraries"].size() == 2u &&
             snapshot["libraries"][1]["answering"] == false;
    }, kPatience)) << "the library did not show as not answering; last: " << snapshot.dump();
    EXPECT_EQ(snapshot["libraries"][1]["path"], share.string());
  }
  for (auto& command : sent) {
    if (!command.answer.valid()) continue;  // answered while the drives were stopped
    ASSERT_EQ(command.answer.wait_for(kPatience), std::future_status::ready)
        << command.name << " never answered once the drives answered again";
  }
  // The library added into the stopped drive waited for it, and is listed after the settings saved
  // meanwhile.
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([&](const engine::EngineState& s) {
      return s.libraries.size() >= 2 && s.libraries[1].path == share.string() && s.libraries[1].answering &&
             s.libraries[1].available;
    });
  }, kPatience)) << "the library did not show as answering once its drive answered: "
                 << outcome(call("get_snapshot", "{}", kAnswerBound)).substr(0, 4000);
}

// The stopped download's library does not answer at the next refresh. The refresh leaves that game
// to a later one: the automatic update of the default library's game goes in, and refresh and
// sign_out answer, all while the drive stays silent.
TEST_F(StoppedDriveCommandsTest, ARefreshLeavesAGameOnASilentDriveToALaterOneAndUpdatesTheOthers) {
  const auto engine = start_with_a_stopped_download(std::chrono::seconds(1));
  if (IsSkipped() || HasFailure()) return;
  if (!drive->mounted()) GTEST_SKIP() << drive->error();

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  ASSERT_EQ(outcome(call("refresh", "{}", kPatience)), "ok:null")
      << "the refresh did not answer while the stopped download's drive did not";
  EXPECT_TRUE(wait_until([&] { return updated(*engine); }, kPatience))
      << "the other library's game was not updated: " << outcome(call("get_snapshot", "{}", kAnswerBound)).substr(0, 4000);
  EXPECT_EQ(outcome(call("sign_out", "{}", kPatience)), "ok:null")
      << "sign_out did not answer while the stopped download's drive did not";
  const auto far = game(*engine, "far");
  EXPECT_TRUE(far && !far->installed_version && !far->job && !far->error)
      << "the game on the silent drive was not left as it was";
}

// The refresh's waits for a drive made longer than the test: the drive answers only once the other
// library's game is checked and updated, as a disk that spins up answers only after a while. The
// refresh answers once the drive does.
TEST_F(StoppedDriveCommandsTest, ADriveThatAnswersLateHoldsUpNoOtherLibrarysUpdate) {
  const auto engine = start_with_a_stopped_download(std::chrono::minutes(10), std::chrono::minutes(10));
  if (IsSkipped() || HasFailure()) return;
  if (!drive->mounted()) GTEST_SKIP() << drive->error();

  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    dispatcher().invoke_handler("refresh", CommandArgs::from_json("{}"),
                                [answered](Answer a) { answered->set_value(std::move(a)); });
    EXPECT_TRUE(wait_until([&] { return updated(*engine); }, kPatience))
        << "the other library's game was not updated while the drive did not answer: "
        << outcome(call("get_snapshot", "{}", kAnswerBound)).substr(0, 4000);
  }
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready) << "the refresh did not answer once the drive did";
  EXPECT_EQ(outcome(answer.get()), "ok:null");
  // The stopped download goes on once its drive answers; it ends before the drive goes.
  EXPECT_TRUE(wait_until([&] {
    const auto far = game(*engine, "far");
    return far && !far->job;
  }, kPatience));
}

}  // namespace
}  // namespace playvane::app::test
