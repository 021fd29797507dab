// A game runs from a library on a drive that then stops answering (a share whose server went
// away), and the game ends: its watcher brings running.json in line with the table, on that drive.
// Every command of the table still comes back to the window's thread at once, and the record goes
// once the drive answers again. The drive needs the namespace of testing/in_own_mount_namespace.sh
// (ctest runs this there); elsewhere the test skips.
//
// Each call is made off the test's thread with a bound, and the drive answers again whichever way
// the test ends, so a call stuck there fails the test rather than hanging it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "jobs_fixture.h"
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

// A point where the launcher is held, once reached, until the test lets it go.
class Held {
 public:
  void reached() {
    if (!seen_.exchange(true)) reached_.set_value();
    go_.wait();
  }
  bool wait_reached() { return reached_at_.wait_for(kPatience) == std::future_status::ready; }
  void let_go() {
    if (!let_go_) go_promise_.set_value();
    let_go_ = true;
  }

 private:
  std::atomic<bool> seen_{false};
  std::promise<void> reached_;
  std::future<void> reached_at_ = reached_.get_future();
  std::promise<void> go_promise_;
  std::shared_future<void> go_ = go_promise_.get_future().share();
  bool let_go_ = false;
};

class EndedGameCommandsTest : public CommandTest {
 protected:
  EndedGameCommandsTest() : api("PLAYVANE_API", service.url().c_str()) {}
  ~EndedGameCommandsTest() override {
    watcher->let_go();
    merge->let_go();
  }

  // The launcher, "far" installed in a second library on a drive of its own (exFAT, its driver
  // stopped later: a share out of reach), "near" in the first one. False (the test skips) where
  // no drive can be mounted.
  bool set_up() {
    playvane::testing::PublishOptions options;
    options.launch = "run.sh";
    // The game, once started, is a program from the system's own drive: it ends when it is
    // killed, whatever its library's drive does.
    service.publish("far", "1", {{"run.sh", "#!/bin/sh\nexec sleep 600\n", true}, {"data.bin", "far", false}}, options);
    service.publish("near", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "near", false}}, options);
    engine::EngineOptions launcher = quiet_options();
    launcher.drive_answer_bound = engine::EngineOptions{}.drive_answer_bound;
    launcher.scan_wait = engine::EngineOptions{}.scan_wait;
    launcher.remembered_grace = engine::EngineOptions{}.remembered_grace;
    launcher.hold_at = [watcher = watcher, merge = merge, hold_merge = hold_merge](
                           engine::EngineOptions::HoldPoint point, std::string_view slug) {
      if (point == engine::EngineOptions::HoldPoint::RecordAfterExit && slug == "far") watcher->reached();
      if (point == engine::EngineOptions::HoldPoint::ScanMerge && *hold_merge) merge->reached();
    };
    engine = start(launcher);
    EXPECT_EQ(outcome(call("refresh")), "ok:null");

    fs::create_directories(share());
    drive.emplace(share(), ImageDrive::Format::Exfat, 256u << 20, ImageDrive::KernelCache::Off, tmp.path() / "share.img");
    if (!drive->mounted()) return false;
    EXPECT_EQ(outcome(call("add_library", nlohmann::json{{"path", share().string()}}.dump())), "ok:null");
    EXPECT_EQ(outcome(call("install", nlohmann::json{{"slug", "far"}, {"library", share().string()}}.dump())), "ok:null");
    EXPECT_TRUE(installed(*engine, "far"));
    EXPECT_EQ(outcome(call("install", R"({"slug":"near"})")), "ok:null");
    EXPECT_TRUE(installed(*engine, "near"));
    return true;
  }

  // Every command of the table, with arguments for the games and libraries of set_up.
  std::vector<std::pair<std::string, nlohmann::json>> every_command() {
    const fs::path library = data_dir() / "library";
    const fs::path other = tmp.path() / "other";
    const fs::path studio_build = tmp.path() / "build";
    fs::create_directories(studio_build);
    playvane::testing::write_bytes(studio_build / "run.sh", "#!/bin/sh\nexit 0\n");
    const auto on = [](const char* slug) { return nlohmann::json{{"slug", slug}}; };
    std::vector<std::pair<std::string, nlohmann::json>> table = {
        {"get_snapshot", {}},
        {"refresh", {}},
        {"install", {{"slug", "near"}, {"library", share().string()}}},
        {"update", on("far")},
        {"repair", on("far")},
        {"cancel", on("far")},
        {"set_channel", {{"slug", "far"}, {"channel", "stable"}}},
        {"open_folder", on("far")},
        {"uninstall_extras", on("far")},
        {"forget_game", on("gone")},
        {"add_library", {{"path", (share() / "more").string()}}},
        {"add_library", {{"path", other.string()}}},
        {"set_default_library", {{"path", other.string()}}},
        {"set_default_library", {{"path", library.string()}}},
        {"remove_library", {{"path", other.string()}}},
        {"pick_folder", {}},
        {"play", on("near")},
        {"close_game", on("far")},
        {"force_close_game", on("far")},
        {"save_settings",
         {{"settings",
           {{"api_url", service.url()},
            {"libraries", {library.string(), share().string()}},
            {"check_interval_secs", 3600},
            {"auto_download", false}}}}},
        {"check_launcher_update", {}},
        {"install_launcher_update", {}},
        {"sign_in", {}},
        {"cancel_sign_in", {}},
        {"open_url", {{"url", "https://example.com/help"}}},
        {"join_channel", {{"slug", "far"}, {"channel", "beta"}}},
        {"studio_request", {{"method", "GET"}, {"path", "/api/me"}}},
        {"publish_build", {{"game", "far"}, {"dir", studio_build.string()}, {"version", "9"}, {"channel", "stable"}}},
        {"cancel_publish", {}},
        {"clear_publish", {}},
        {"launch_candidates", {{"dir", (share() / "games" / "far").string()}}},
        {"sign_out", {}},
        {"uninstall", {{"slug", "near"}, {"deleteExtras", false}}},
        // Again last, once every command before has had its time with the work out on the drive.
        {"get_snapshot", {}},
    };
    std::set<std::string> untried;
    for (const auto& spec : command_table()) untried.insert(std::string(spec.name));
    for (const auto& [name, args] : table) untried.erase(name);
    EXPECT_TRUE(untried.empty()) << "not sent: " << *untried.begin();
    return table;
  }

  // Sends every command while the drive does not answer, each back on the window's thread within
  // the bound, then lets the drive answer again and waits for every answer.
  void send_every_command(const std::function<void()>& once_stopped) {
    const auto table = every_command();
    std::vector<WindowThreadCall> sent;  // after the stop: the drive answers before these are waited for
    {
      auto stopped = drive->stop_driver();
      ASSERT_TRUE(stopped.stopped());
      once_stopped();
      for (const auto& [name, args] : table) {
        WindowThreadCall& command = sent.emplace_back(send_from_window_thread(dispatcher(), name, args.dump()));
        ASSERT_EQ(command.returned.wait_for(kPatience), std::future_status::ready)
            << command.name << " held the window's thread while the drive did not answer";
        EXPECT_LT(*command.held, kWindowThreadBound)
            << command.name << " held the window's thread for " << command.held_ms() << " ms";
      }
    }
    for (auto& command : sent) {
      EXPECT_EQ(command.answer.wait_for(kPatience), std::future_status::ready)
          << command.name << " never answered once the drive answered again";
    }
  }

  fs::path share() const { return tmp.path() / "share"; }

  bool installed(const engine::Engine& engine, const std::string& slug) {
    return wait_until([&] {
      return engine.read_state([&](const engine::EngineState& s) {
        const auto* g = engine::find_game(s, slug);
        return g && g->installed_version && !g->job;
      });
    }, kPatience);
  }

  std::shared_ptr<engine::Engine> engine;
  std::optional<ImageDrive> drive;
  std::shared_ptr<Held> watcher = std::make_shared<Held>();
  std::shared_ptr<Held> merge = std::make_shared<Held>();
  std::shared_ptr<std::atomic<bool>> hold_merge = std::make_shared<std::atomic<bool>>(false);
  playvane::testing::FakeService service;
  ScopedEnv api;
};

TEST_F(EndedGameCommandsTest, EveryCommandComesBackToTheWindowThreadWhileAGameEndsOnADriveThatDoesNotAnswer) {
  if (!set_up()) GTEST_SKIP() << drive->error();
  ASSERT_FALSE(HasFailure());
  const fs::path record = share() / "state" / "far" / "running.json";
  ASSERT_EQ(outcome(call("play", R"({"slug":"far"})")), "ok:null");
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, kPatience)) << "the game's running.json was not written";
  const auto group = engine->read_state([](const engine::EngineState& s) -> std::uint32_t {
    const auto* g = engine::find_game(s, "far");
    if (!g || !g->running) return 0;
    std::lock_guard lock(g->running->record_lock);
    return g->running->record.group;
  });
  ASSERT_GT(group, 1u) << "the game does not show as running";
  // It ends while its drive still answers; its watcher is held once it has cleared the table.
  ASSERT_EQ(::kill(-static_cast<pid_t>(group), SIGKILL), 0);
  ASSERT_TRUE(watcher->wait_reached()) << "the game's end was not seen";

  // The watcher then brings running.json in line, on the drive that does not answer.
  send_every_command([&] { watcher->let_go(); });
  EXPECT_TRUE(wait_until([&] { return !fs::exists(record); }, kPatience))
      << "the ended game's running.json was not deleted once its drive answered";
}

// A running.json proven stale (its game's group is gone) is found by a scan's read, and the drive
// stops before the merge deletes it: the commands still come back at once, and the record goes
// once the drive answers again.
TEST_F(EndedGameCommandsTest, EveryCommandComesBackToTheWindowThreadWhileAScanDeletesAStaleRecordOnADriveThatDoesNotAnswer) {
  if (!set_up()) GTEST_SKIP() << drive->error();
  ASSERT_FALSE(HasFailure());
  // The group of a program that has ended, as an earlier launcher would have recorded it.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path record = share() / "state" / "far" / "running.json";
  playvane::testing::write_bytes(record, "{\"group\":" + std::to_string(gone) + ",\"members\":[[" +
                                             std::to_string(gone) + ",0]]}");

  *hold_merge = true;
  auto refreshed = std::async(std::launch::async, [this] { return outcome(call("refresh", "{}", kPatience)); });
  ASSERT_TRUE(merge->wait_reached()) << "the scan did not read the libraries";
  *hold_merge = false;
  send_every_command([&] { merge->let_go(); });
  EXPECT_EQ(refreshed.wait_for(kPatience), std::future_status::ready) << "the refresh never answered";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(record); }, kPatience))
      << "the stale running.json was not deleted once its drive answered";
}

}  // namespace
}  // namespace playvane::app::test
