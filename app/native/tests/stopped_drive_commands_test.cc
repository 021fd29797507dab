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
#include "playvane/testing/fake_service.h"
#include "playvane/testing/image_drive.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using engine::test::wait_until;
using playvane::testing::ImageDrive;

// Long enough for any step on a loaded machine; a step that waits on the stopped drive never ends.
constexpr std::chrono::seconds kPatience{60};
// How long the main thread may take over any command: it never waits for a drive.
constexpr std::chrono::milliseconds kMainThreadBound{100};
// A command that waits for a library's drive gives up within the engine's bound; this is generous.
constexpr std::chrono::seconds kAnswerBound{10};

class StoppedDriveCommandsTest : public CommandTest {
 protected:
  StoppedDriveCommandsTest() : api("PLAYVANE_API", service.url().c_str()) {}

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
// thread answers each within kMainThreadBound. The commands that need neither drive answer as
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

  std::vector<SentCommand> sent;  // after the stops: the drives answer before these are waited for
  {
    auto library_stopped = share_drive.stop_driver();
    ASSERT_TRUE(library_stopped.stopped());
    auto game_stopped = game_drive.stop_driver();
    ASSERT_TRUE(game_stopped.stopped());
    for (const auto& [name, args, while_stopped] : table) {
      SentCommand& command = sent.emplace_back();
      command.name = name + " " + args.dump();
      auto took = std::make_shared<std::chrono::steady_clock::duration>();
      command.returned = std::async(std::launch::async, [this, name, args = args.dump(), answered = command.answered, took] {
        const auto begun = std::chrono::steady_clock::now();
        dispatcher().invoke_handler(name, CommandArgs::from_json(args),
                                    [answered](Answer a) { answered->set_value(std::move(a)); });
        *took = std::chrono::steady_clock::now() - begun;
      });
      ASSERT_EQ(command.returned.wait_for(kPatience), std::future_status::ready)
          << command.name << " held the main thread while the drives did not answer";
      EXPECT_LT(*took, kMainThreadBound) << command.name << " held the main thread for "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(*took).count() << " ms";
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

}  // namespace
}  // namespace playvane::app::test
