#include "jobs_fixture.h"
#include "playvane/client/game_lock.h"
#include "playvane/engine/game_files.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using playvane::testing::random_bytes;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;

class UninstallTest : public JobsTest {
 protected:
  std::shared_ptr<Engine> installed_demo() {
    service.publish("demo", "1", {{"bin/deep/game", random_bytes(3000, 1), true}, {"a.bin", random_bytes(3000, 2)}});
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    EXPECT_FALSE(run_job(engine, "demo", JobKind::Install));
    return engine;
  }
};

TEST_F(UninstallTest, KeepsFilesTheGameMadeUnlessAskedAndTheFolderHoldingThem) {
  auto engine = installed_demo();
  const auto d = dirs("demo");
  write_bytes(d.install_dir / "saves" / "slot1", "progress");
  ASSERT_TRUE(uninstall_files_task(d, false));
  EXPECT_TRUE(fs::exists(d.install_dir / "saves" / "slot1"));
  EXPECT_FALSE(fs::exists(d.install_dir / "a.bin"));
  EXPECT_FALSE(fs::exists(d.install_dir / "bin"));  // emptied folders pruned
  EXPECT_FALSE(fs::exists(d.state_dir));
  EXPECT_FALSE(fs::exists(d.download_dir));
}

TEST_F(UninstallTest, WithExtrasTheWholeFolderGoes) {
  auto engine = installed_demo();
  const auto d = dirs("demo");
  write_bytes(d.install_dir / "saves" / "slot1", "progress");
  ASSERT_TRUE(uninstall_files_task(d, true));
  EXPECT_FALSE(fs::exists(d.install_dir));
  EXPECT_FALSE(fs::exists(d.state_dir));
  EXPECT_EQ(not_installed_text(), "Not installed");
}

TEST_F(UninstallTest, ABusyGameLosesNothing) {
  auto engine = installed_demo();
  const auto d = dirs("demo");
  auto held = client::lock_game(d.state_dir);
  ASSERT_TRUE(held);
  auto result = uninstall_files_task(d, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, client::ClientError::Kind::Busy);
  EXPECT_TRUE(fs::exists(d.install_dir / "a.bin"));
}

// manifest.json edited to name paths outside the install folder, directly and through a link:
// nothing outside is deleted.
TEST_F(UninstallTest, PathsLeavingTheInstallFolderAreNeverDeleted) {
  auto engine = installed_demo();
  const auto d = dirs("demo");
  const fs::path outside_file = d.install_dir.parent_path() / "outside";
  write_bytes(outside_file, "keep me");
  const fs::path elsewhere = tmp.path() / "elsewhere";
  write_bytes(elsewhere / "victim", "keep me too");
  fs::create_directory_symlink(elsewhere, d.install_dir / "link");

  core::Manifest m;
  m.game = "demo";
  m.version = "1";
  for (const char* p : {"../outside", "link/victim", "a.bin", "/etc/hostname-copy"}) m.files.push_back({p, 1, "", false, {}});
  write_bytes(d.state_dir / "manifest.json", core::manifest_to_json(m));

  ASSERT_TRUE(uninstall_files_task(d, false));
  EXPECT_TRUE(fs::exists(outside_file));
  EXPECT_TRUE(fs::exists(elsewhere / "victim"));
  EXPECT_FALSE(fs::exists(d.install_dir / "a.bin"));
  EXPECT_FALSE(fs::exists(d.state_dir));
}

}  // namespace
}  // namespace playvane::engine
