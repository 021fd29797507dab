// Download again over a link to an unplugged drive, with games/ on a drive of its own (a slow one,
// so that the copy onto it takes seconds): no rename reaches games/ from downloading/, so the link
// is deleted before the apply copies the whole new build onto games/'s drive. A launcher killed
// during that copy must not lose the player's link: the start puts it back, and the drive plugged
// in again gives the game back. Mounting needs the namespace of testing/in_own_mount_namespace.sh
// (ctest runs it there); elsewhere it skips.
#include <sys/stat.h>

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

TEST_F(FaultsTest, ReviewDownloadAgainKilledWhileCopyingOntoGamesDriveKeepsTheLink) {
  std::vector<playvane::testing::FileSpec> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back({"data/part" + std::to_string(i) + ".bin", playvane::testing::random_bytes(6000, 500 + i)});
  }
  files.push_back({"run.sh", "#!/bin/sh\nexit 0\n", true});
  const auto d = dirs("demo");
  fs::create_directories(d.install_dir.parent_path());
  SlowDrive games(d.install_dir.parent_path(), std::chrono::milliseconds(20), SlowDrive::KernelCache::Off);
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
    WorkerProcess other(data_dir(), "demo", tmp.path() / "other.out", "download-again");
    ASSERT_TRUE(other.started());
    // The link goes as the copy onto games/'s drive begins; the launcher is killed then.
    ASSERT_TRUE(wait_until([&] { return !fs::is_symlink(d.install_dir); }, std::chrono::seconds(120)))
        << other.output();
    other.kill();
  }
  auto engine = start_engine();
  ASSERT_TRUE(drive.plug_in()) << drive.error();
  EXPECT_TRUE(fs::is_symlink(d.install_dir)) << "the player's link is gone";
  const auto played = play_game(engine, "demo");
  EXPECT_TRUE(played) << played.error();
  if (played) EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
}

}  // namespace
}  // namespace playvane::engine
