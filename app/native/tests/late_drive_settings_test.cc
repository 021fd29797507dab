// The settings' one writer and Cancel, through the real dispatcher, on a drive that answers every
// call late (a share far away, a disk that takes its time): an add cancelled once its change on the
// drive has begun answers that the change is being made, and the change is then made whole, the
// list of libraries included.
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
#include "playvane/engine/drive_wait_shown.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/slow_drive.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using engine::test::wait_until;
using playvane::testing::SlowDrive;

// Long enough for any step on a loaded machine.
constexpr std::chrono::seconds kPatience{60};
// Each call on the slow drive: the calls of the add's change after its first one (a temporary
// file made, written and renamed) take well past kLateCancelWait.
constexpr std::chrono::milliseconds kCallDelay{600};

class LateDriveSettingsTest : public CommandTest {
 protected:
  LateDriveSettingsTest() : api("PLAYVANE_API", service.url().c_str()) {}

  struct Sent {
    std::shared_ptr<std::promise<Answer>> answered = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = answered->get_future();
  };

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

  // Waits until the work out on `key`'s drive has ended.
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

  std::optional<std::uint64_t> shown_wait(engine::Engine& engine, const std::string& command) {
    std::optional<std::uint64_t> id;
    wait_until([&] {
      id = engine.read_state([&](const engine::EngineState& s) -> std::optional<std::uint64_t> {
        for (const auto& w : s.drive_waits) {
          if (w.command == command) return w.id;
        }
        return std::nullopt;
      });
      return id.has_value();
    }, kPatience);
    return id;
  }

  static bool lists(const engine::Settings& settings, const fs::path& library) {
    return std::find(settings.libraries.begin(), settings.libraries.end(), library.string()) != settings.libraries.end();
  }

  engine::Settings stored() {
    if (!fs::exists(data_dir() / "settings.json")) return engine::Settings{};
    auto parsed = engine::parse_settings(playvane::testing::read_bytes(data_dir() / "settings.json"));
    EXPECT_TRUE(parsed) << "settings.json does not parse";
    return parsed ? *parsed : engine::Settings{};
  }

  playvane::testing::FakeService service;
  ScopedEnv api;
};

// The add's change has begun on the drive (its folder is made) when the player cancels: the answer
// says the change is being made, and so it is: once the drive's work has ended, the folder is a
// library and the list and settings.json hold it. Before, the folder was made a library but never
// listed, whatever the answer said.
TEST_F(LateDriveSettingsTest, AnAddCancelledOnceItsChangeBeganIsListedOnceItEnds) {
  auto engine = start();
  const fs::path root = tmp.path() / "share";
  fs::create_directories(root);
  const SlowDrive drive(root, kCallDelay, SlowDrive::KernelCache::Off);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path chosen = root / "games";
  const fs::path backing = fs::path(root.string() + ".backing") / "games";

  auto add = send("add_library", {{"path", chosen.string()}});
  const auto wait = shown_wait(*engine, "add_library");
  ASSERT_TRUE(wait) << "the add did not show its wait for the drive";
  // The folder made is the change's first step: the Cancel comes after the change began.
  ASSERT_TRUE(wait_until([&] { return fs::exists(backing); }, kPatience)) << "the add never made its folder";
  ASSERT_EQ(outcome(call("cancel", nlohmann::json{{"wait", *wait}}.dump())), "ok:null");
  const std::string answer = answer_of(*add);
  EXPECT_TRUE(answer == "ok:null" || answer == "err:" + std::string(engine::kTooLateToCancelText)) << answer;

  ASSERT_TRUE(drive_work_ended(engine, chosen.string())) << "the add's work on the drive did not end";
  EXPECT_TRUE(fs::exists(backing / "library.json")) << "the folder was not made a library";
  // The store follows the drive's work on its own thread: waited for, within the patience.
  EXPECT_TRUE(wait_until([&] {
    return lists(engine->read_state([](const engine::EngineState& s) { return s.settings; }), chosen);
  }, kPatience)) << "the answer said the add goes on, but " << chosen << " is not listed";
  EXPECT_TRUE(lists(stored(), chosen)) << chosen << " is not in settings.json";
}

}  // namespace
}  // namespace playvane::app::test
