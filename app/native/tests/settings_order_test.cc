// Changes of the settings sent through the real dispatcher as the page sends them, while a
// library's drive is slow (an exFAT drive whose driver is stopped for a while, as a disk spinning
// up): every change lands, in order, on the list as the one before left it, and its answer comes
// once settings.json holds it; a command cancelled while it waits for the drive changes nothing
// once the drive answers.
//
// The drive needs the namespace of testing/in_own_mount_namespace.sh (ctest runs this there);
// elsewhere these skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
// Two changes that land together lost one of them in about a third of the rounds before the
// settings had one writer: this many rounds make a miss by chance unlikely (about one run in 80).
constexpr int kRounds = 10;

struct Sent {
  std::shared_ptr<std::promise<Answer>> answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
};

class SettingsOrderTest : public CommandTest {
 protected:
  SettingsOrderTest() : api("PLAYVANE_API", service.url().c_str()) {}

  // The slow drive, mounted at `slow`. False (and the test skipped) where none can be mounted.
  bool mount_slow_drive() {
    slow = tmp.path() / "slow";
    fs::create_directories(slow);
    drive.emplace(slow, ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off, tmp.path() / "slow.img");
    return drive->mounted();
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

  // The ids of the shown waits of `command` on `library`, once there are `count`.
  std::vector<std::uint64_t> shown_waits(engine::Engine& engine, const std::string& command, std::size_t count) {
    std::vector<std::uint64_t> ids;
    wait_until([&] {
      ids = engine.read_state([&](const engine::EngineState& s) {
        std::vector<std::uint64_t> found;
        for (const auto& w : s.drive_waits) {
          if (w.command == command) found.push_back(w.id);
        }
        return found;
      });
      return ids.size() >= count;
    }, kPatience);
    return ids;
  }

  // Waits until the work out on `key`'s drive has ended: the work of a command whose wait was
  // cancelled ends only when the drive answers, and what it leaves is judged after that.
  bool drive_work_ended(const std::shared_ptr<engine::Engine>& engine, const std::string& key) {
    auto waited = std::make_shared<std::promise<engine::DriveWaits::Waited>>();
    auto ended = waited->get_future();
    // Detached, so that work stuck on the drive fails the test rather than hanging it.
    std::thread([engine, key, waited] {
      waited->set_value(engine->drive_waits.run(key, engine::DriveWaits::kNoDeadline,
                                                engine::DriveWaits::Clock::duration::max(), [] {}));
    }).detach();
    return ended.wait_for(kPatience) == std::future_status::ready && ended.get() == engine::DriveWaits::Waited::Ended;
  }

  engine::Settings shown(engine::Engine& engine) {
    return engine.read_state([](const engine::EngineState& s) { return s.settings; });
  }

  // settings.json as the next start would read it.
  engine::Settings stored() {
    if (!fs::exists(data_dir() / "settings.json")) return engine::Settings{};
    auto parsed = engine::parse_settings(playvane::testing::read_bytes(data_dir() / "settings.json"));
    EXPECT_TRUE(parsed) << "settings.json does not parse";
    return parsed ? *parsed : engine::Settings{};
  }

  static bool lists(const engine::Settings& settings, const fs::path& library) {
    return std::find(settings.libraries.begin(), settings.libraries.end(), library.string()) != settings.libraries.end();
  }

  playvane::testing::FakeService service;
  ScopedEnv api;
  fs::path slow;
  std::optional<ImageDrive> drive;
};

// Two libraries added on a drive that spins up: both wait for it, both answer once it answers,
// and both are listed and in settings.json, round after round.
TEST_F(SettingsOrderTest, TwoLibrariesAddedWhileTheirDriveSpinsUpAreBothKept) {
  auto engine = start();
  if (!mount_slow_drive()) GTEST_SKIP() << drive->error();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path one = slow / ("one-" + std::to_string(round));
    const fs::path two = slow / ("two-" + std::to_string(round));
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    auto first = send("add_library", {{"path", one.string()}});
    auto second = send("add_library", {{"path", two.string()}});
    ASSERT_EQ(shown_waits(*engine, "add_library", 2).size(), 2u) << "the adds did not both wait for the drive";
    stopped.resume();
    ASSERT_EQ(answer_of(*first), "ok:null");
    ASSERT_EQ(answer_of(*second), "ok:null");
    for (const auto& library : {one, two}) {
      EXPECT_TRUE(lists(shown(*engine), library)) << library << " is not listed";
      EXPECT_TRUE(lists(stored(), library)) << library << " is not in settings.json";
    }
  }
}

// An add waiting for the drive, and a removal, a change of the default library and the settings'
// Save sent while it lands: each change is kept, in the order sent, and the list, the snapshot and
// settings.json agree.
TEST_F(SettingsOrderTest, ChangesSentWhileAnAddLandsAreAllKept) {
  auto engine = start();
  if (!mount_slow_drive()) GTEST_SKIP() << drive->error();
  std::vector<fs::path> added;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path plain = tmp.path() / ("plain-" + std::to_string(round));
    ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", plain.string()}}.dump())), "ok:null");
    const fs::path on_drive = slow / ("added-" + std::to_string(round));
    const int interval = 30 + round;

    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    auto add = send("add_library", {{"path", on_drive.string()}});
    ASSERT_EQ(shown_waits(*engine, "add_library", 1).size(), 1u) << "the add did not wait for the drive";
    stopped.resume();
    auto made_default = send("set_default_library", {{"path", plain.string()}});
    std::unique_ptr<Sent> removal;
    if (round > 0) removal = send("remove_library", {{"path", (tmp.path() / ("plain-" + std::to_string(round - 1))).string()}});
    // The Save is sent again and again while the others land, as a player's repeated clicks.
    do {
      ASSERT_EQ(outcome(call("save_settings", nlohmann::json{{"settings", {{"check_interval_secs", interval}}}}.dump())),
                "ok:null");
    } while (add->answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
    ASSERT_EQ(answer_of(*add), "ok:null");
    ASSERT_EQ(answer_of(*made_default), "ok:null");
    if (removal) {
      ASSERT_EQ(answer_of(*removal), "ok:null");
    }
    added.push_back(on_drive);

    const engine::Settings now = shown(*engine);
    EXPECT_EQ(stored(), now) << "settings.json and the list differ";
    ASSERT_FALSE(now.libraries.empty());
    EXPECT_EQ(now.libraries.front(), plain.string()) << "the default library set is lost";
    if (round > 0) {
      EXPECT_FALSE(lists(now, tmp.path() / ("plain-" + std::to_string(round - 1)))) << "a removal is lost";
    }
    for (const auto& library : added) EXPECT_TRUE(lists(now, library)) << library << " is lost";
    EXPECT_EQ(now.check_interval_secs, static_cast<std::uint64_t>(interval)) << "the Save is lost";
  }
}

// A branch switch cancelled while the game's drive spins up: the answer is "Cancelled.", and once
// the drive answers and the switch's work there has ended, install.json and the list still hold
// the old branch.
TEST_F(SettingsOrderTest, ACancelledBranchSwitchChangesNothingOnceTheDriveAnswers) {
  playvane::testing::PublishOptions stable;
  stable.launch = "run.sh";
  playvane::testing::PublishOptions beta = stable;
  beta.channel = "beta";
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, stable);
  service.publish("demo", "2", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, beta);
  auto engine = start();
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  if (!mount_slow_drive()) GTEST_SKIP() << drive->error();
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", slow.string()}}.dump())), "ok:null");
  ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", "demo"}, {"library", slow.string()}}.dump())), "ok:null");
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "demo");
      return g && !g->job && g->installed_version;
    });
  }, kPatience));

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto switched = send("set_channel", {{"slug", "demo"}, {"channel", "beta"}});
  ASSERT_EQ(shown_waits(*engine, "set_channel", 1).size(), 1u) << "the switch did not wait for the drive";
  ASSERT_EQ(outcome(call("cancel", R"({"slug":"demo"})")), "ok:null");
  EXPECT_EQ(answer_of(*switched), "err:Cancelled.");
  stopped.resume();
  ASSERT_TRUE(drive_work_ended(engine, slow.string()));

  auto read = client::read_install_state(slow / "state" / "demo");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->channel, "stable") << "install.json took the cancelled branch";
  EXPECT_EQ(engine->read_state([](const engine::EngineState& s) { return engine::find_game(s, "demo")->channel; }),
            "stable")
      << "the list shows the cancelled branch";
}

// A library added on a drive that spins up, cancelled: once the drive answers and the add's work
// there has ended, the drive holds no library and the list does not name it.
TEST_F(SettingsOrderTest, ACancelledAddLeavesNoLibraryOnceTheDriveAnswers) {
  auto engine = start();
  if (!mount_slow_drive()) GTEST_SKIP() << drive->error();
  const fs::path chosen = slow / "games";

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto add = send("add_library", {{"path", chosen.string()}});
  const auto ids = shown_waits(*engine, "add_library", 1);
  ASSERT_EQ(ids.size(), 1u) << "the add did not wait for the drive";
  ASSERT_EQ(outcome(call("cancel", nlohmann::json{{"wait", ids.front()}}.dump())), "ok:null");
  EXPECT_EQ(answer_of(*add), "err:Cancelled.");
  stopped.resume();
  ASSERT_TRUE(drive_work_ended(engine, chosen.string()));

  EXPECT_FALSE(fs::exists(chosen / "library.json")) << "the cancelled add made a library on the drive";
  EXPECT_FALSE(fs::exists(chosen / "Playvane" / "library.json")) << "the cancelled add made a library on the drive";
  EXPECT_FALSE(lists(shown(*engine), chosen));
  EXPECT_FALSE(lists(stored(), chosen));
}

}  // namespace
}  // namespace playvane::app::test
