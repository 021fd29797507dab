// Letting go of a library's drive that never comes back (an exFAT drive whose FUSE driver is
// stopped for the whole test, as a share gone for good or a disk that died): after a restart the
// library shows its remembered games; remove_library forgets the library with them, and
// forget_game forgets one of them, without asking anything of the drive or writing on it. The
// drive needs the namespace of testing/in_own_mount_namespace.sh (ctest runs this there);
// elsewhere it skips.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "jobs_fixture.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_file.h"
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
// A removal or a forget asks nothing of a drive known to be silent, and looks at one not known so
// for a moment only; this is generous.
constexpr std::chrono::seconds kAnswerBound{20};

// How the launcher tells that the drive does not answer.
enum class Silence {
  Shown,   // the library shows answering: false (a look there out longer than the engine's bound)
  Looked,  // sent at once: the command's own look joins the one out, and gets no answer for the bound
};

void PrintTo(Silence s, std::ostream* os) { *os << (s == Silence::Shown ? "Shown" : "Looked"); }

// Every entry of a folder with its size and time of change, to tell that nothing was written.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> tree_of(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    out[fs::relative(entry.path(), root).string()] = {static_cast<std::uintmax_t>(st.st_size),
                                                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                                          st.st_mtim.tv_nsec};
  }
  return out;
}

class GoneDriveTest : public CommandTest {
 protected:
  GoneDriveTest() : api("PLAYVANE_API", service.url().c_str()) {}

  fs::path library() const { return data_dir() / "library"; }
  fs::path share() const { return tmp.path() / "share"; }

  // An earlier start: `slugs` installed into the share and read there, so the launcher remembers
  // them. False (with a failure) when that did not come about.
  bool installed_earlier(const std::vector<std::string>& slugs) {
    playvane::testing::write_bytes(data_dir() / "settings.json",
                                   nlohmann::json{{"api_url", service.url()},
                                                  {"libraries", {library().string(), share().string()}}}.dump());
    auto earlier = make_engine(quiet_options());
    if (!earlier) return false;
    const auto claimed = engine::claim_library_at(share());
    EXPECT_TRUE(claimed) << claimed.error();
    if (!claimed) return false;
    engine::run_refresh(earlier, true);
    for (const auto& slug : slugs) {
      earlier->update_state([&](engine::EngineState& s) {
        if (auto* g = engine::find_game(s, slug)) g->install_target = claimed.value();
      });
      const auto begun = engine::begin_job(earlier, slug, engine::JobKind::Install);
      EXPECT_TRUE(begun) << begun.error();
      if (!begun) return false;
      const bool done = wait_until([&] {
        return earlier->read_state([&](const engine::EngineState& s) {
          const auto* g = engine::find_game(s, slug);
          return g && g->installed_version == "1" && !g->job;
        });
      }, kPatience);
      EXPECT_TRUE(done) << slug << " was not installed";
      if (!done) return false;
    }
    engine::rescan_libraries(earlier);
    earlier->shutdown(std::chrono::seconds(30));
    return true;
  }

  // The launcher started again with the share's drive silent, told so as the case asks.
  std::shared_ptr<engine::Engine> restart(Silence silence) {
    engine::EngineOptions launcher = quiet_options();
    launcher.scan_wait = engine::EngineOptions{}.scan_wait;
    launcher.remembered_grace = engine::EngineOptions{}.remembered_grace;
    launcher.drive_answer_bound = silence == Silence::Shown ? std::chrono::seconds(1) : std::chrono::seconds(3);
    auto engine = start(launcher);
    if (engine && silence == Silence::Shown) {
      EXPECT_TRUE(wait_until([&] {
        return engine->read_state([&](const engine::EngineState& s) {
          return s.libraries.size() == 2 && !s.libraries[1].answering;
        });
      }, kPatience)) << "the share never showed as not answering";
    }
    return engine;
  }

  bool shown_from_memory(const engine::Engine& engine, const std::string& slug) const {
    return engine.read_state([&](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, slug);
      return g && g->remembered && g->installed && g->installed->path == share();
    });
  }
  bool installed(const engine::Engine& engine, const std::string& slug) const {
    return engine.read_state([&](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, slug);
      return g && g->installed.has_value();
    });
  }

  // The slugs remembered-games.json keeps for the share; none when it keeps no entry for it.
  std::optional<std::vector<std::string>> remembered_in_file() const {
    const auto file = nlohmann::json::parse(playvane::testing::read_bytes(data_dir() / "remembered-games.json"), nullptr,
                                            false);
    if (!file.is_object()) return std::nullopt;
    for (const auto& entry : file["libraries"]) {
      if (entry["path"] != share().string()) continue;
      std::vector<std::string> slugs;
      for (const auto& game : entry["games"]) slugs.push_back(game["slug"]);
      return slugs;
    }
    return std::nullopt;
  }

  std::vector<std::string> stored_libraries() const {
    const auto file = nlohmann::json::parse(playvane::testing::read_bytes(data_dir() / "settings.json"), nullptr, false);
    std::vector<std::string> out;
    if (file.is_object()) {
      for (const auto& path : file["libraries"]) out.push_back(path);
    }
    return out;
  }

  // Waits until the work out on the share's drive (the read stuck there since the start) has ended,
  // with what runs after it: none of it may run on once the test has ended.
  static bool drive_work_ended(engine::Engine& engine, const std::string& key) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    const auto ticket = engine.drive_waits.start(key, [] {});
    if (!engine.drive_waits.after_end(ticket, [ended] { ended->set_value(); })) return true;
    return future.wait_for(kPatience) == std::future_status::ready;
  }

  std::string message(const engine::Engine& engine) const {
    return engine.read_state([](const engine::EngineState& s) { return s.message ? s.message->text : std::string(); });
  }

  void publish(const std::string& slug) {
    playvane::testing::PublishOptions options;
    options.launch = "run.sh";
    service.publish(slug, "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", slug, false}}, options);
  }

  playvane::testing::FakeService service;
  ScopedEnv api;
};

class GoneDriveCommandsTest : public GoneDriveTest, public ::testing::WithParamInterface<Silence> {};

INSTANTIATE_TEST_SUITE_P(Drives, GoneDriveCommandsTest, ::testing::Values(Silence::Shown, Silence::Looked),
                         [](const auto& info) { return info.param == Silence::Shown ? "Shown" : "Looked"; });

TEST_P(GoneDriveCommandsTest, ALibraryWhoseDriveDiedIsRemovedWithItsRememberedGames) {
  publish("far");
  publish("near");
  fs::create_directories(share());
  ImageDrive drive(share(), ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off,
                   tmp.path() / "share.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  ASSERT_TRUE(installed_earlier({"far", "near"}));
  const auto before = tree_of(share());

  auto stopped = drive.stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto engine = restart(GetParam());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(shown_from_memory(*engine, "far") && shown_from_memory(*engine, "near"))
      << "the library whose drive died did not show its remembered games";

  EXPECT_EQ(outcome(call("remove_library", nlohmann::json{{"path", share().string()}}.dump(), kAnswerBound)),
            "ok:null");
  EXPECT_EQ(stored_libraries(), std::vector<std::string>{library().string()});
  EXPECT_TRUE(engine->read_state([&](const engine::EngineState& s) {
    return s.settings.libraries == std::vector<std::string>{library().string()} && s.libraries.size() == 1 &&
           s.libraries[0].path == library().string();
  })) << "the library is still listed";
  EXPECT_FALSE(installed(*engine, "far"));
  EXPECT_FALSE(installed(*engine, "near"));
  EXPECT_EQ(remembered_in_file(), std::nullopt) << "remembered-games.json still keeps the library";
  EXPECT_NE(message(*engine).find("files on that drive are kept"), std::string::npos) << message(*engine);

  // A restart keeps it so: the library is gone, and so are its games.
  engine->shutdown(std::chrono::seconds(10));
  auto again = make_engine(quiet_options());
  ASSERT_TRUE(again);
  EXPECT_FALSE(installed(*again, "far"));
  EXPECT_FALSE(installed(*again, "near"));

  stopped.resume();
  ASSERT_TRUE(drive_work_ended(*engine, share().string())) << "the read out on the drive did not end once it answered";
  EXPECT_EQ(tree_of(share()), before) << "something was written on the drive let go of";
}

// With updates on the service, the refresh after a restart with the drive dead begins no update of
// the games remembered there: nothing would come of it but a wait on the drive, and a job that kept
// the library from being removed.
TEST_P(GoneDriveCommandsTest, TheRefreshBeginsNoUpdateOnADriveThatDied) {
  publish("far");
  publish("near");
  fs::create_directories(share());
  ImageDrive drive(share(), ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off,
                   tmp.path() / "share.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  ASSERT_TRUE(installed_earlier({"far", "near"}));
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  for (const std::string slug : {"far", "near"}) {
    service.publish(slug, "2", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", slug + " 2", false}}, options);
  }

  auto stopped = drive.stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto engine = restart(GetParam());
  ASSERT_TRUE(engine);
  engine->update_state([](engine::EngineState& s) { s.settings.auto_download = true; });
  ASSERT_EQ(outcome(call("refresh", "{}", kAnswerBound)), "ok:null");
  for (const std::string slug : {"far", "near"}) {
    EXPECT_TRUE(engine->read_state([&](const engine::EngineState& s) {
      const auto* g = engine::find_game(s, slug);
      return g && !g->job;
    })) << "the refresh began a job of " << slug << " on the drive that died";
  }
  EXPECT_EQ(outcome(call("remove_library", nlohmann::json{{"path", share().string()}}.dump(), kAnswerBound)),
            "ok:null");

  stopped.resume();
  EXPECT_TRUE(drive_work_ended(*engine, share().string())) << "the read out on the drive did not end once it answered";
}

TEST_P(GoneDriveCommandsTest, ARememberedGameWhoseDriveDiedIsForgottenAlone) {
  publish("far");
  publish("near");
  fs::create_directories(share());
  ImageDrive drive(share(), ImageDrive::Format::Exfat, 128u << 20, ImageDrive::KernelCache::Off,
                   tmp.path() / "share.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  ASSERT_TRUE(installed_earlier({"far", "near"}));
  const auto before = tree_of(share());

  auto stopped = drive.stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto engine = restart(GetParam());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(shown_from_memory(*engine, "far") && shown_from_memory(*engine, "near"));

  EXPECT_EQ(outcome(call("forget_game", R"({"slug":"far"})", kAnswerBound)), "ok:null");
  EXPECT_FALSE(installed(*engine, "far"));
  EXPECT_TRUE(shown_from_memory(*engine, "near")) << "the other game of the library was forgotten too";
  EXPECT_EQ(remembered_in_file(), std::vector<std::string>{"near"});
  EXPECT_EQ(stored_libraries(), (std::vector<std::string>{library().string(), share().string()}));
  EXPECT_NE(message(*engine).find("files on that drive are kept"), std::string::npos) << message(*engine);
  // A game not installed has nothing to forget.
  EXPECT_EQ(outcome(call("forget_game", R"({"slug":"far"})", kAnswerBound)), "err:Not installed");

  // The drive's answer, if it ever comes, shows the game again: its files are all there.
  stopped.resume();
  EXPECT_TRUE(wait_until([&] {
    return remembered_in_file() == std::vector<std::string>{"far", "near"} && installed(*engine, "far") &&
           !shown_from_memory(*engine, "near");
  }, kPatience)) << "the drive's late answer did not show the forgotten game again";
  ASSERT_TRUE(drive_work_ended(*engine, share().string()));
  EXPECT_EQ(tree_of(share()), before) << "something was written on the drive let go of";
}

// A drive that answers is not let go of: its games are uninstalled, as before.
TEST_F(GoneDriveTest, ALibraryWhoseDriveAnswersIsStillRefusedWhileItHoldsGames) {
  publish("far");
  fs::create_directories(share());
  ASSERT_TRUE(installed_earlier({"far"}));
  auto engine = start();
  ASSERT_TRUE(installed(*engine, "far"));
  EXPECT_EQ(outcome(call("remove_library", nlohmann::json{{"path", share().string()}}.dump())),
            "err:Uninstall the games in that library first.");
  EXPECT_EQ(outcome(call("forget_game", R"({"slug":"far"})")), "err:Its drive answers: uninstall it instead.");
  EXPECT_EQ(stored_libraries(), (std::vector<std::string>{library().string(), share().string()}));
  EXPECT_TRUE(installed(*engine, "far"));
}

}  // namespace
}  // namespace playvane::app::test
