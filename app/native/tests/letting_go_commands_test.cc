// Letting go of a library whose drive gives no answer (remove_library) or of one of its games
// (forget_game) ends all of this launcher's work there: a Play that has not started its game, a
// Verify, the refresh's update and an uninstall stuck on the drive (an exFAT drive, its FUSE driver
// stopped) answer "Cancelled." or leave the table at once, the games are free to install into the
// first library while the drive still gives no answer, and what the drive gives back once it answers
// changes nothing there. The drive needs the namespace of testing/in_own_mount_namespace.sh (ctest
// runs this there); elsewhere it skips.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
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

// A command sent as the page sends it, whose answer is waited for later.
struct Sent {
  std::shared_ptr<std::promise<Answer>> answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
};

class LettingGoTest : public CommandTest {
 protected:
  LettingGoTest() : api("PLAYVANE_API", service.url().c_str()) {}

  // The launcher, with a short bound on a drive's silence, and `slugs` installed at 1 into a second
  // library on an exFAT drive. Automatic downloads are off until a test turns them on.
  std::shared_ptr<engine::Engine> start_with_games_on_a_drive(const std::vector<std::string>& slugs,
                                                              bool launchers_bounds = false) {
    playvane::testing::PublishOptions options;
    options.launch = "run.sh";
    for (const auto& slug : slugs) {
      service.publish(slug, "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", slug, false}}, options);
    }
    engine::EngineOptions launcher = quiet_options();
    launcher.drive_answer_bound = std::chrono::seconds(2);
    launcher.refresh_drive_wait = std::chrono::seconds(1);
    if (launchers_bounds) {
      launcher.drive_answer_bound = engine::EngineOptions{}.drive_answer_bound;
      launcher.refresh_drive_wait = engine::EngineOptions{}.refresh_drive_wait;
      launcher.start_tasks = true;
      launcher.start_refresh_loop = true;
    }
    launcher.scan_wait = engine::EngineOptions{}.scan_wait;
    launcher.remembered_grace = engine::EngineOptions{}.remembered_grace;
    launcher.hold_at = [this](engine::EngineOptions::HoldPoint point, std::string_view slug) {
      if (point != engine::EngineOptions::HoldPoint::JobStart || slug != held_job) return;
      // Past its start the job goes on only once the drive has stopped.
      (void)wait_until([&] { return drive_stopped.load(); }, kPatience);
    };
    auto engine = start(launcher);
    engine->update_state([](engine::EngineState& s) { s.settings.auto_download = false; });
    EXPECT_EQ(outcome(call("refresh")), "ok:null");
    fs::create_directories(share());
    drive.emplace(share(), ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off, tmp.path() / "share.img");
    if (!drive->mounted()) return engine;
    EXPECT_EQ(outcome(call("add_library", nlohmann::json{{"path", share().string()}}.dump())), "ok:null");
    for (const auto& slug : slugs) {
      EXPECT_EQ(outcome(call("install", nlohmann::json{{"slug", slug}, {"library", share().string()}}.dump())), "ok:null");
      EXPECT_TRUE(wait_until([&] { return installed_in(*engine, slug, share()); }, kPatience)) << slug;
    }
    return engine;
  }

  static std::optional<engine::GameEntry> game(const engine::Engine& engine, const std::string& slug) {
    return engine.read_state([&](const engine::EngineState& s) -> std::optional<engine::GameEntry> {
      const auto* g = engine::find_game(s, slug);
      return g ? std::optional<engine::GameEntry>(*g) : std::nullopt;
    });
  }
  static bool installed_in(const engine::Engine& engine, const std::string& slug, const fs::path& library) {
    const auto g = game(engine, slug);
    return g && g->installed && g->installed->path == library && g->installed_version && !g->job;
  }
  static bool shown_waiting(const engine::Engine& engine, const std::string& command, const std::string& slug) {
    return engine.read_state([&](const engine::EngineState& s) {
      return std::any_of(s.drive_waits.begin(), s.drive_waits.end(),
                         [&](const engine::DriveWait& w) { return w.command == command && w.slug == slug; });
    });
  }

  // Sends a command now and leaves its answer for later.
  std::unique_ptr<Sent> send(std::string_view name, const nlohmann::json& args) {
    auto sent = std::make_unique<Sent>();
    dispatcher().invoke_handler(name, CommandArgs::from_json(args.dump()),
                                [answered = sent->answered](Answer a) { answered->set_value(std::move(a)); });
    return sent;
  }
  std::string answer_of(Sent& sent) {
    if (sent.answer.wait_for(kPatience) != std::future_status::ready) return "(no answer in time)";
    return outcome(sent.answer.get());
  }

  // Waits until the work out under `key` (a thread stuck on the drive until it answered) has ended.
  static bool drive_work_ended(engine::Engine& engine, const std::string& key) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    const auto ticket = engine.drive_waits.start(key, [] {});
    if (!engine.drive_waits.after_end(ticket, [ended] { ended->set_value(); })) return true;
    return future.wait_for(kPatience) == std::future_status::ready;
  }

  fs::path library() const { return data_dir() / "library"; }
  fs::path share() const { return tmp.path() / "share"; }

  std::optional<ImageDrive> drive;
  std::string held_job;
  std::atomic<bool> drive_stopped{false};

  playvane::testing::FakeService service;
  ScopedEnv api;
};

// Play (no process started yet), a Verify and the refresh's update, each stuck on the stopped drive.
// forget_game lets go of the verified game and remove_library of the library: Play answers
// "Cancelled.", no job is left, and each game installs into the first library at once.
TEST_F(LettingGoTest, LettingGoEndsPlayVerifyAndTheRefreshsUpdateAndFreesTheirGames) {
  const auto engine = start_with_games_on_a_drive({"played", "checked", "updated"});
  if (HasFailure()) return;
  if (!drive->mounted()) GTEST_SKIP() << drive->error();
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("updated", "2", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "2", false}}, options);
  engine->update_state([](engine::EngineState& s) { s.settings.auto_download = true; });
  held_job = "updated";
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  ASSERT_TRUE(wait_until([&] {
    const auto g = game(*engine, "updated");
    return g && g->job;
  }, kPatience)) << "the refresh began no update";

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  drive_stopped = true;
  const auto play = send("play", {{"slug", "played"}});
  ASSERT_EQ(outcome(call("repair", R"({"slug":"checked"})")), "ok:null");
  EXPECT_TRUE(wait_until([&] { return shown_waiting(*engine, "play", "played"); }, kPatience))
      << "Play's wait for the drive was not shown";

  // One game let go of: its Verify ends, and it installs into the first library.
  EXPECT_EQ(outcome(call("forget_game", R"({"slug":"checked"})", kPatience)), "ok:null");
  const auto checked = game(*engine, "checked");
  EXPECT_TRUE(checked && !checked->job && !checked->installed && checked->claim == engine::GameClaim::None)
      << "the game let go of kept its Verify";
  EXPECT_EQ(outcome(call("install", R"({"slug":"checked"})")), "ok:null");
  EXPECT_TRUE(wait_until([&] { return installed_in(*engine, "checked", library()); }, kPatience))
      << "the game let go of did not install into the first library";

  // The library let go of: Play and the update end, and both games install into the first library.
  EXPECT_EQ(outcome(call("remove_library", nlohmann::json{{"path", share().string()}}.dump(), kPatience)), "ok:null");
  EXPECT_EQ(answer_of(*play), "err:Cancelled.");
  for (const std::string slug : {"played", "updated"}) {
    const auto g = game(*engine, slug);
    EXPECT_TRUE(g && !g->job && !g->installed && g->claim == engine::GameClaim::None) << slug << " was not let go of";
    EXPECT_EQ(outcome(call("install", nlohmann::json{{"slug", slug}}.dump())), "ok:null") << slug;
    EXPECT_TRUE(wait_until([&] { return installed_in(*engine, slug, library()); }, kPatience))
        << slug << " did not install into the first library";
  }
  EXPECT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) { return s.drive_waits.empty(); });
  }, kPatience)) << "a wait on the drive let go of is still shown";

  // What the drive gives back once it answers changes nothing in the table.
  stopped.resume();
  for (const std::string slug : {"played", "checked", "updated"}) {
    EXPECT_TRUE(drive_work_ended(*engine, (share() / "games" / slug).string()));
  }
  EXPECT_TRUE(drive_work_ended(*engine, share().string()));
  EXPECT_TRUE(wait_until([&] {
    return engine->read_state([](const engine::EngineState& s) {
      return std::none_of(s.games.begin(), s.games.end(), [](const engine::GameEntry& g) { return g.job || g.running; });
    });
  }, kPatience));
  for (const std::string slug : {"played", "checked", "updated"}) {
    EXPECT_TRUE(installed_in(*engine, slug, library())) << slug << " was changed by work given back by the drive";
  }
}

// An uninstall waiting for the stopped drive, then its library let go of: the uninstall answers
// "Cancelled.", the game installs into the first library at once, and once the drive answers, the
// game's files there are still whole, as the removal's message says.
TEST_F(LettingGoTest, AnUninstallWaitingOnALibraryLetGoOfDeletesNothing) {
  const auto engine = start_with_games_on_a_drive({"kept"});
  if (HasFailure()) return;
  if (!drive->mounted()) GTEST_SKIP() << drive->error();
  const fs::path files = share() / "games" / "kept";
  ASSERT_TRUE(fs::exists(files / "data.bin"));

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  const auto uninstall = send("uninstall", {{"slug", "kept"}, {"deleteExtras", true}});
  EXPECT_TRUE(wait_until([&] { return shown_waiting(*engine, "uninstall", "kept"); }, kPatience))
      << "the uninstall's wait for the drive was not shown";
  EXPECT_EQ(outcome(call("remove_library", nlohmann::json{{"path", share().string()}}.dump(), kPatience)), "ok:null");
  EXPECT_EQ(answer_of(*uninstall), "err:Cancelled.");
  EXPECT_EQ(outcome(call("install", R"({"slug":"kept"})")), "ok:null");
  EXPECT_TRUE(wait_until([&] { return installed_in(*engine, "kept", library()); }, kPatience))
      << "the game whose library was let go of did not install into the first library";

  stopped.resume();
  EXPECT_TRUE(drive_work_ended(*engine, share().string()));
  EXPECT_TRUE(fs::exists(files / "data.bin")) << "the uninstall deleted the game's files once the drive answered";
  EXPECT_TRUE(fs::exists(files / "run.sh"));
  EXPECT_TRUE(installed_in(*engine, "kept", library())) << "the uninstall changed the game installed since";
}

// The commands of a player who lets go of a stopped drive: an uninstall there, the removal of its
// library, an install into the first library and set_default_library of the first library, then
// the uninstall cancelled. Each answers while the drive stays stopped.
TEST_F(LettingGoTest, SetDefaultLibraryAnswersWhileALibraryLetGoOfStaysSilent) {
  const auto engine = start_with_games_on_a_drive({"far"}, true);
  if (HasFailure()) return;
  if (!drive->mounted()) GTEST_SKIP() << drive->error();
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("near", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "near", false}}, options);
  ASSERT_EQ(outcome(call("refresh")), "ok:null");

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  const auto uninstall = send("uninstall", {{"slug", "far"}, {"deleteExtras", false}});
  const auto removal = send("remove_library", {{"path", share().string()}});
  const auto install = send("install", {{"slug", "near"}});
  const auto first = send("set_default_library", {{"path", library().string()}});
  EXPECT_TRUE(wait_until([&] { return shown_waiting(*engine, "uninstall", "far"); }, kPatience));
  EXPECT_EQ(outcome(call("cancel", R"({"slug":"far"})")), "ok:null");
  EXPECT_EQ(answer_of(*uninstall), "err:Cancelled.");
  EXPECT_EQ(answer_of(*removal), "ok:null");
  EXPECT_EQ(answer_of(*install), "ok:null");
  EXPECT_EQ(answer_of(*first), "ok:null");
}

}  // namespace
}  // namespace playvane::app::test
