// The page's commands on a game whose drive does not answer (an exFAT drive mounted at the game's
// folder, its FUSE driver stopped): the call made on the main thread comes back at once, so the
// window keeps answering, and the answer comes once the drive answers again. The drive needs the
// namespace of testing/in_own_mount_namespace.sh (ctest runs this there); elsewhere it skips.
//
// Each call is made off the test's thread with a bound, and the drive answers again whichever way
// the test ends, so a call stuck there fails the test rather than hanging it.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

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

}  // namespace
}  // namespace playvane::app::test
