// An uninstall killed just after its mark, in a library on a share that answers every call late: the
// launcher's start finishes it, which takes seconds, and the catalogue lists the game only after the
// start has read the library. The player's Install meanwhile is refused plainly (or waits and goes
// in), never half-taken by the finish's lock, and the table never shows the game installed without
// a build. Our slow FUSE drive, in the namespace of testing/in_own_mount_namespace.sh (ctest runs
// this there); elsewhere the test skips.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "jobs_fixture.h"
#include "playvane/core/manifest.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/slow_drive.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::ScopedEnv;
using engine::test::wait_until;
using playvane::testing::SlowDrive;
using playvane::testing::write_bytes;

// Long enough for any step on a loaded machine.
constexpr std::chrono::seconds kPatience{120};
// Files of the game whose uninstall was killed: at 5 ms a call, their deletion takes seconds, far
// longer than a refresh and an install's answer.
constexpr int kFiles = 1000;

class KilledUninstallCommandsTest : public CommandTest {
 protected:
  KilledUninstallCommandsTest() : api("PLAYVANE_API", service.url().c_str()) {}

  // What an uninstall of `slug` killed right after its mark left in the library at `backing`: its
  // files, its manifest.json, and install.json renamed to the mark.
  static void leave_killed_uninstall(const fs::path& backing, const std::string& slug) {
    core::Manifest manifest;
    manifest.game = slug;
    manifest.version = "1";
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = "data/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".bin";
      write_bytes(backing / "games" / slug / path, slug);
      manifest.files.push_back({path, slug.size(), std::string(64, 'a'), false, {}});
    }
    write_bytes(backing / "state" / slug / "manifest.json", core::manifest_to_json(manifest));
    write_bytes(backing / "state" / slug / "uninstalling", "{\"game\":\"" + slug + "\",\"channel\":\"stable\"}");
  }

  std::optional<engine::GameEntry> game(const std::string& slug) {
    return state.get()->read_state([&](const engine::EngineState& s) -> std::optional<engine::GameEntry> {
      const auto* g = engine::find_game(s, slug);
      return g ? std::optional<engine::GameEntry>(*g) : std::nullopt;
    });
  }

  playvane::testing::FakeService service;
  ScopedEnv api;
};

TEST_F(KilledUninstallCommandsTest, AnInstallWhileAKilledUninstallIsFinishedIsRefusedAndTheGameNeverShowsInstalledWithoutABuild) {
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  service.publish("many", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data.bin", "many", false}}, options);

  const fs::path root = tmp.path() / "share";
  fs::create_directories(root);
  const SlowDrive drive(root, std::chrono::milliseconds(5), SlowDrive::KernelCache::Kept);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path share = root / "Playvane";
  const fs::path backing = drive.backing_folder() / "Playvane";
  write_bytes(backing / "library.json", "{\"format\":1,\"id\":\"lib-share\"}");
  leave_killed_uninstall(backing, "many");
  write_bytes(data_dir() / "settings.json", nlohmann::json{{"api_url", service.url()},
                                                           {"libraries", {share.string()}},
                                                           {"auto_download", false}}
                                                .dump());

  // Every table the launcher publishes is looked at, so that one shown only for a moment counts.
  const auto installed_without_build = std::make_shared<std::atomic<bool>>(false);
  engine::EngineOptions launcher = quiet_options();
  launcher.on_state_update = [installed_without_build](const engine::EngineState& s) {
    const auto* g = engine::find_game(s, "many");
    if (g && g->installed && !g->installed_version && !g->job) *installed_without_build = true;
  };
  auto engine = start(launcher);
  ASSERT_TRUE(engine);
  // The catalogue comes after the start's read: the game joins the table only now.
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  ASSERT_TRUE(game("many")) << "the catalogue's game is not in the table";

  const std::string answer = outcome(call("install", R"({"slug":"many"})"));
  ASSERT_TRUE(fs::exists(backing / "games" / "many" / "data"))
      << "the finish ended before the install was answered: more files are needed";
  EXPECT_TRUE(answer == "err:Already working on this game." || answer == "ok:null") << answer;

  ASSERT_TRUE(wait_until([&] {
    const auto g = game("many");
    return g && !g->job && g->claim == engine::GameClaim::None && !fs::exists(backing / "games" / "many" / "data");
  }, kPatience)) << "the finish and the install did not end";
  auto many = game("many");
  ASSERT_TRUE(many);
  EXPECT_FALSE(many->error) << *many->error;
  EXPECT_FALSE(*installed_without_build) << "the table showed the game installed with no build";

  // Refused, it installs once the finish has ended; gone in, it is there whole.
  if (!many->installed) {
    ASSERT_EQ(outcome(call("install", R"({"slug":"many"})")), "ok:null");
    ASSERT_TRUE(wait_until([&] {
      const auto g = game("many");
      return g && !g->job;
    }, kPatience));
    many = game("many");
  }
  ASSERT_TRUE(many);
  EXPECT_EQ(many->installed_version, std::optional<std::string>("1")) << many->error.value_or("");
  EXPECT_TRUE(fs::exists(backing / "state" / "many" / "install.json"));
  EXPECT_FALSE(*installed_without_build) << "the table showed the game installed with no build";
}

}  // namespace
}  // namespace playvane::app::test
