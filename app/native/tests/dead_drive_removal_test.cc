// Commands through the real dispatcher on a library whose drive stops for good while an uninstall
// there deletes: the player lets go of the library as of any drive that does not answer. The drive
// needs the namespace of testing/in_own_mount_namespace.sh (ctest runs this there); elsewhere the
// tests skip.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "jobs_fixture.h"
#include "playvane/engine/game_files.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/image_drive.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using engine::test::wait_until;
using playvane::testing::ImageDrive;

constexpr std::chrono::seconds kPatience{60};

struct Sent {
  std::shared_ptr<std::promise<Answer>> answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
};

// The drive stops right after the uninstall's mark is written: its deletion has begun and cannot
// stop half-way, though nothing is deleted yet.
std::atomic<const ImageDrive*> drive_to_stop{nullptr};
std::unique_ptr<ImageDrive::StoppedDriver> stopped_at_mark;
std::atomic<bool> mark_reached{false};  // stopped_at_mark is set

void stop_at_mark(engine::UninstallStep step, const client::GameDirs&) {
  if (step != engine::UninstallStep::MarkWritten) return;
  if (const ImageDrive* drive = drive_to_stop.exchange(nullptr)) {
    stopped_at_mark.reset(new ImageDrive::StoppedDriver(drive->stop_driver()));
    mark_reached.store(true);
  }
}

class DeadDriveRemovalTest : public CommandTest {
 protected:
  DeadDriveRemovalTest() : api("PLAYVANE_API", service.url().c_str()) {}

  std::unique_ptr<Sent> send(std::string_view name, const nlohmann::json& args) {
    auto sent = std::make_unique<Sent>();
    EXPECT_TRUE(dispatcher().invoke_handler(name, CommandArgs::from_json(args.dump()),
                                            [answered = sent->answered](Answer a) { answered->set_value(std::move(a)); }));
    return sent;
  }

  std::string answer_of(Sent& sent, std::chrono::seconds bound = kPatience) {
    if (sent.answer.wait_for(bound) != std::future_status::ready) return "(no answer)";
    return outcome(sent.answer.get());
  }

  std::string shown_waits(engine::Engine& engine) {
    return engine.read_state([](const engine::EngineState& s) {
      std::string shown;
      for (const auto& w : s.drive_waits) shown += w.command + " on " + w.library + "; ";
      return shown.empty() ? std::string("none") : shown;
    });
  }

  playvane::testing::FakeService service;
  ScopedEnv api;
};

// The drive stops for good half-way through an uninstall's deletion; the player cancels it (it
// goes on once the drive answers) and removes the library, as of any drive that does not answer.
// The removal must not wait for that deletion: it would wait as long as the drive is gone.
TEST_F(DeadDriveRemovalTest, ALibraryWhoseDriveDiedMidDeletionCanBeRemoved) {
  engine::EngineOptions options = quiet_options();
  options.scan_wait = engine::EngineOptions{}.scan_wait;
  options.remembered_grace = engine::EngineOptions{}.remembered_grace;
  options.drive_answer_bound = std::chrono::seconds(1);
  auto engine = start(options);

  playvane::testing::PublishOptions published;
  published.launch = "run.sh";
  service.publish("far", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "far", false}}, published);
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  const fs::path second = tmp.path() / "second";
  fs::create_directories(second);
  ImageDrive drive(second, ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off, tmp.path() / "second.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", second.string()}}.dump())), "ok:null");
  ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", "far"}, {"library", second.string()}}.dump())), "ok:null");
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "far");
      return g && g->installed_version && !g->job;
    });
  }, kPatience));

  struct Unhook {
    ~Unhook() {
      engine::uninstall_step_seen.store(nullptr);
      drive_to_stop.store(nullptr);
      if (mark_reached.exchange(false)) stopped_at_mark.reset();
    }
  } unhook;
  drive_to_stop.store(&drive);
  engine::uninstall_step_seen.store(&stop_at_mark);
  auto uninstall = send("uninstall", {{"slug", "far"}, {"deleteExtras", false}});
  ASSERT_TRUE(wait_until([] { return mark_reached.load(); }, kPatience));
  ASSERT_TRUE(stopped_at_mark->stopped());
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) { return !s.drive_waits.empty(); });
  }, kPatience));
  ASSERT_EQ(outcome(call("cancel", R"({"slug":"far"})")), "ok:null");
  // Only the mark was written: no file was deleted yet, and the answer says so.
  EXPECT_EQ(answer_of(*uninstall),
            "err:Cancelled. Nothing was deleted yet, but the uninstall had begun, so it ends once the game's drive "
            "answers.");

  // A read of the libraries shows the drive as not answering.
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  ASSERT_TRUE(wait_until([&] {
    return engine->read_state([&](const engine::EngineState& s) {
      for (const auto& l : s.libraries) {
        if (l.path == second.string()) return !l.answering;
      }
      return false;
    });
  }, kPatience)) << "the library never showed as not answering";

  auto removal = send("remove_library", {{"path", second.string()}});
  const auto removed = answer_of(*removal, std::chrono::seconds(20));
  EXPECT_EQ(removed, "ok:null") << "waits shown: " << shown_waits(*engine);
  if (removed == "(no answer)") {
    // Ends it, so that the test does not wait on it.
    engine->read_state([](const engine::EngineState& s) {
      for (const auto& w : s.drive_waits) w.cancel.cancel();
    });
    EXPECT_EQ(answer_of(*removal), "err:Cancelled.");
  } else {
    EXPECT_TRUE(engine->read_state([&](const engine::EngineState& s) {
      return std::find(s.settings.libraries.begin(), s.settings.libraries.end(), second.string()) ==
             s.settings.libraries.end();
    })) << "the library is still listed";
  }

  // The drive answers after all: the deletion ends, and the library is not listed again.
  stopped_at_mark->resume();
  EXPECT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, "far");
      return g && !g->installed && g->claim == engine::GameClaim::None && s.drive_waits.empty();
    });
  }, kPatience)) << "waits shown: " << shown_waits(*engine);
  // Letting go gave the game back at once; the deletion it had begun ends once the drive answers.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(second / "games" / "far"); }, kPatience))
      << "the deletion begun did not end once the drive answered";
}

}  // namespace
}  // namespace playvane::app::test
