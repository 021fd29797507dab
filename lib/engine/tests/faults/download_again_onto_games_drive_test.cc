// Download again over a link to an unplugged drive, with games/ on a drive of its own (a FUSE
// drive): no rename reaches games/ from downloading/, so the link is deleted before the apply
// copies the whole new build onto games/'s drive, in a folder it makes where the link was. A
// launcher killed at any step of that copy must not lose the player's link: the start puts it
// back, and the drive plugged in again gives the game back. Killed once the apply is recorded, the
// whole new copy is the game's. Mounting needs the namespace of testing/in_own_mount_namespace.sh
// (ctest runs it there); elsewhere it skips.
#include <sys/stat.h>

#include <csignal>

#include "apply_record.h"
#include "faults_fixture.h"
#include "playvane/testing/image_drive.h"
#include "playvane/testing/slow_drive.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::WorkerProcess;
using test::wait_until;
using playvane::testing::ImageDrive;
using playvane::testing::SlowDrive;
namespace fs = std::filesystem;

struct CopyKill {
  const char* name;
  const char* step;     // PLAYVANE_TEST_KILL_AT
  bool new_copy_taken;  // the apply was recorded: the new copy is the game's, not the link

  friend void PrintTo(const CopyKill& c, std::ostream* os) { *os << c.name; }
};

class DownloadAgainOntoGamesDriveTest : public FaultsTest, public ::testing::WithParamInterface<CopyKill> {};

// Before: killed during the copy, the next start found games/demo a folder holding only the
// launcher's copy, dropped the link's kept text, and Play and Verify said the game "isn't there"
// with the old copy whole on the drive plugged back in.
TEST_P(DownloadAgainOntoGamesDriveTest, KilledAtAnyStepKeepsTheLinkOrTheWholeNewCopy) {
  const CopyKill& c = GetParam();
  std::vector<playvane::testing::FileSpec> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back({"data/part" + std::to_string(i) + ".bin", playvane::testing::random_bytes(6000, 500 + i)});
  }
  files.push_back({"run.sh", "#!/bin/sh\nexit 0\n", true});
  const auto d = dirs("demo");
  fs::create_directories(d.install_dir.parent_path());
  SlowDrive games(d.install_dir.parent_path(), std::chrono::milliseconds(1), SlowDrive::KernelCache::Off);
  if (!games.mounted()) GTEST_SKIP() << games.error();
  service.publish("demo", "1", files, launch_options("run.sh"));
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    engine->shutdown();
  }
  const fs::path drive_folder = tmp.path() / "drive2";
  fs::create_directories(drive_folder);
  ImageDrive drive(drive_folder, ImageDrive::Format::Ext4, 32u << 20, tmp.path() / "drive2.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path old_copy = drive_folder / "demo";
  fs::copy(d.install_dir, old_copy, fs::copy_options::recursive);
  fs::remove_all(d.install_dir);
  fs::create_symlink(old_copy, d.install_dir);
  drive.unplug();

  playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                   "\",\"libraries\":[\"" + library().string() +
                                                                   "\"],\"auto_download\":false}");
  {
    ::setenv("PLAYVANE_TEST_KILL_AT", c.step, 1);
    WorkerProcess other(data_dir(), "demo", tmp.path() / "other.out", "download-again");
    ::unsetenv("PLAYVANE_TEST_KILL_AT");
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.wait_exit(), 128 + SIGKILL) << "not killed at " << c.step << ": " << other.output();
  }
  ASSERT_EQ(apply_recorded(d), c.new_copy_taken);
  ASSERT_FALSE(fs::is_symlink(d.install_dir)) << "killed before the link went";

  auto engine = start_engine();
  if (!c.new_copy_taken) {
    EXPECT_TRUE(fs::is_symlink(d.install_dir)) << "the player's link is gone";
    EXPECT_FALSE(fs::exists(client::game_drive_copy_mark(d))) << "the copy's mark stayed";
  }
  ASSERT_TRUE(drive.plug_in()) << drive.error();
  const auto played = play_game(engine, "demo");
  ASSERT_TRUE(played) << played.error();
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  if (c.new_copy_taken) {
    EXPECT_FALSE(fs::is_symlink(d.install_dir));
    EXPECT_EQ(installed_files("demo"), as_map(files));
  } else {
    EXPECT_TRUE(fs::is_symlink(d.install_dir));
    EXPECT_EQ(fs::read_symlink(d.install_dir), old_copy);
  }
  EXPECT_EQ(files_under(old_copy), as_map(files)) << "the old copy changed";
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Repair));
  EXPECT_EQ(game(*engine, "demo")->notice, "Every file checked out.");
  EXPECT_FALSE(fs::exists(d.download_dir)) << "the download's leftovers stayed";
  EXPECT_FALSE(fs::exists(client::game_drive_staging_dir(d))) << "the copy stayed";
  engine->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DownloadAgainOntoGamesDriveTest,
    ::testing::Values(CopyKill{"AsTheCopyBegins", "file-copied", false},
                      CopyKill{"HalfWayThroughTheCopy", "file-copied:30", false},
                      CopyKill{"OnceTheCopyIsWhole", "copy-whole", false},
                      CopyKill{"OnceTheApplyIsRecorded", "removals-made", true}),
    [](const ::testing::TestParamInfo<CopyKill>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
