// Commands that name a library, sent through the real dispatcher as the page sends them: they are
// judged in the order the player sent them, whether the library's drive answers at once or is slow
// (an exFAT drive whose driver is stopped for a while, as a disk spinning up). A command on a slow
// drive waits for it, shows that it waits, and ends on Cancel; its answer, the game list and the
// disk agree at every moment.
//
// The slow rows need the namespace of testing/in_own_mount_namespace.sh (ctest runs them there);
// elsewhere they skip, and the rows on a plain folder run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "jobs_fixture.h"
#include "playvane/client/state_files.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/image_drive.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using engine::test::wait_until;
using playvane::testing::ImageDrive;

// Long enough for any step on a loaded machine.
constexpr std::chrono::seconds kPatience{60};

// One command sent as the page sends it, from the test's thread standing for the main one.
struct Sent {
  std::shared_ptr<std::promise<Answer>> answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
};

class LibraryOrderTest : public CommandTest, public ::testing::WithParamInterface<bool> {
 protected:
  LibraryOrderTest() : api("PLAYVANE_API", service.url().c_str()) {}

  bool slow() const { return GetParam(); }

  // The second library: on an exFAT drive of its own for the slow rows, a plain folder otherwise.
  // False (and the test skipped) where no drive can be mounted.
  bool make_second_library() {
    second = tmp.path() / "second";
    fs::create_directories(second);
    if (slow()) {
      drive.emplace(second, ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off, tmp.path() / "second.img");
      if (!drive->mounted()) return false;
    }
    return true;
  }

  std::unique_ptr<Sent> send(std::string_view name, const nlohmann::json& args) {
    auto sent = std::make_unique<Sent>();
    EXPECT_TRUE(dispatcher().invoke_handler(name, CommandArgs::from_json(args.dump()),
                                            [answered = sent->answered](Answer a) { answered->set_value(std::move(a)); }));
    return sent;
  }

  std::string answer_of(Sent& sent) {
    if (sent.answer.wait_for(kPatience) != std::future_status::ready) return "(no answer)";
    return outcome(sent.answer.get());
  }

  // The shown wait of `command`, once there is one.
  std::optional<std::uint64_t> shown_wait(engine::Engine& engine, const std::string& command) {
    std::optional<std::uint64_t> id;
    wait_until([&] {
      id = engine.read_state([&](const engine::EngineState& s) -> std::optional<std::uint64_t> {
        for (const auto& w : s.drive_waits) {
          if (w.command == command && w.library == second.string()) return w.id;
        }
        return std::nullopt;
      });
      return id.has_value();
    }, kPatience);
    return id;
  }

  std::vector<std::string> listed(engine::Engine& engine) {
    return engine.read_state([](const engine::EngineState& s) { return s.settings.libraries; });
  }

  playvane::testing::FakeService service;
  ScopedEnv api;
  fs::path second;
  std::optional<ImageDrive> drive;
};

// An install into the second library sent just before that library's removal: the install is
// judged first and holds the library with its job, so the removal is refused and the game goes
// into a library that is still listed.
TEST_P(LibraryOrderTest, AnInstallSentBeforeItsLibrarysRemovalHoldsTheLibrary) {
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "demo", false}}, options);
  auto engine = start();
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  if (!make_second_library()) GTEST_SKIP() << drive->error();
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", second.string()}}.dump())), "ok:null");

  std::unique_ptr<ImageDrive::StoppedDriver> stopped;
  if (slow()) {
    stopped.reset(new ImageDrive::StoppedDriver(drive->stop_driver()));
    ASSERT_TRUE(stopped->stopped());
  }
  auto install = send("install", {{"slug", "demo"}, {"library", second.string()}});
  auto removal = send("remove_library", {{"path", second.string()}});
  if (slow()) {
    ASSERT_TRUE(shown_wait(*engine, "install")) << "the install did not show that it waits for the drive";
    EXPECT_NE(removal->answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the removal was judged before the install sent before it";
    stopped->resume();
  }
  EXPECT_EQ(answer_of(*install), "ok:null");
  const std::string removed = answer_of(*removal);
  EXPECT_TRUE(removed == "err:Wait for the install into that library to finish, or cancel it." ||
              removed == "err:Uninstall the games in that library first.")
      << removed;
  const auto libraries = listed(*engine);
  EXPECT_NE(std::find(libraries.begin(), libraries.end(), second.string()), libraries.end())
      << "the library was removed under the install sent before its removal";
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "demo");
      return g && !g->job && g->installed_version;
    });
  }, kPatience));
  EXPECT_EQ(engine->read_state([](const engine::EngineState& s) { return engine::find_game(s, "demo")->installed->path; }),
            second);
}

// set_channel on a game of a library whose drive is slow: while it waits, the list still shows the
// branch install.json holds; once the drive answers, the answer, the list and install.json all
// hold the new branch.
TEST_P(LibraryOrderTest, ABranchSwitchIsShownOnlyOnceItIsOnTheDrive) {
  playvane::testing::PublishOptions stable;
  stable.launch = "run.sh";
  playvane::testing::PublishOptions beta = stable;
  beta.channel = "beta";
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, stable);
  service.publish("demo", "2", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, beta);
  auto engine = start();
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  if (!make_second_library()) GTEST_SKIP() << drive->error();
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", second.string()}}.dump())), "ok:null");
  ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", "demo"}, {"library", second.string()}}.dump())), "ok:null");
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "demo");
      return g && !g->job && g->installed_version;
    });
  }, kPatience));
  const auto channel_shown = [&] {
    return engine->read_state([](const engine::EngineState& s) { return engine::find_game(s, "demo")->channel; });
  };
  const auto channel_stored = [&] {
    auto read = client::read_install_state(second / "state" / "demo");
    return read && read->has_value() ? (*read)->channel : std::string("(unreadable)");
  };

  std::unique_ptr<ImageDrive::StoppedDriver> stopped;
  if (slow()) {
    stopped.reset(new ImageDrive::StoppedDriver(drive->stop_driver()));
    ASSERT_TRUE(stopped->stopped());
  }
  auto switched = send("set_channel", {{"slug", "demo"}, {"channel", "beta"}});
  if (slow()) {
    ASSERT_TRUE(shown_wait(*engine, "set_channel")) << "the switch did not show that it waits for the drive";
    EXPECT_EQ(channel_shown(), "stable") << "the list shows a branch the drive does not hold yet";
    stopped->resume();
  }
  EXPECT_EQ(answer_of(*switched), "ok:null");
  EXPECT_EQ(channel_shown(), "beta");
  EXPECT_EQ(channel_stored(), "beta");
}

// A command waiting for a slow drive ends on the player's Cancel: it answers "Cancelled." and
// changes nothing, and the commands sent after it on the same library then take their turn.
TEST_P(LibraryOrderTest, CancelEndsAWaitForADriveAndChangesNothing) {
  if (!slow()) GTEST_SKIP() << "only a drive that does not answer keeps a command waiting";
  service.publish("demo", "1", {{"data.bin", "demo", false}});
  auto engine = start();
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  if (!make_second_library()) GTEST_SKIP() << drive->error();
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", second.string()}}.dump())), "ok:null");

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto install = send("install", {{"slug", "demo"}, {"library", second.string()}});
  auto removal = send("remove_library", {{"path", second.string()}});
  const auto id = shown_wait(*engine, "install");
  ASSERT_TRUE(id) << "the install did not show that it waits for the drive";
  ASSERT_EQ(outcome(call("cancel", nlohmann::json{{"wait", *id}}.dump())), "ok:null");
  EXPECT_EQ(answer_of(*install), "err:Cancelled.");
  EXPECT_EQ(answer_of(*removal), "ok:null") << "the removal did not take its turn once the install was cancelled";
  engine->read_state([](const engine::EngineState& s) {
    const auto* g = engine::find_game(s, "demo");
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->installed);
    EXPECT_FALSE(g->job);
    EXPECT_TRUE(s.drive_waits.empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Drives, LibraryOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Slow" : "Answering");
                         });

}  // namespace
}  // namespace playvane::app::test
