// Download again of a game the player moved to a drive of its own (games/<slug> a link to a folder
// on an ext4 drive), with that drive unplugged: the link stays as it is until the new copy is
// whole. Stopped at any point before, the link is the player's still, and plugging the drive back
// in gives the game back; whole, the copy takes the link's place, and the old copy on the drive
// is left untouched and named. Mounting needs the namespace of testing/in_own_mount_namespace.sh
// (ctest runs these there); elsewhere they skip.
#include <csignal>
#include <optional>

#include "apply_record.h"
#include "faults_fixture.h"
#include "file_size_limit.h"
#include "playvane/engine/running_game.h"
#include "playvane/testing/image_drive.h"
#include "playvane/testing/tmpfs_mount.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::FileSizeLimit;
using test::WorkerProcess;
using test::wait_until;
using playvane::testing::ImageDrive;
namespace fs = std::filesystem;

enum class Stop {
  Cancelled,         // the player's Cancel while the chunks come in
  ServiceFailed,     // every chunk request answered 503 from then on
  Killed,            // the launcher killed with SIGKILL while it fetched
  KilledOnceBuilt,   // killed as it records the whole copy as staged, before the link is touched
  KilledApplying,    // killed once the copy took the link's place, as the apply writes the rest
  None,              // the download runs to its end
};

struct DownloadAgainCase {
  const char* name;
  Stop stop;
  bool games_on_a_drive_of_its_own = false;  // games/ a mount (a tmpfs): no rename reaches it from downloading/

  friend void PrintTo(const DownloadAgainCase& c, std::ostream* os) { *os << c.name; }
};

class DownloadAgainTest : public FaultsTest, public ::testing::WithParamInterface<DownloadAgainCase> {
 protected:
  // Many small chunks, so that the download lasts long enough to be stopped half-way, in files
  // smaller than the manifest, which staged.json holds: a file size limit between the two stops
  // the launcher as it records the build as staged.
  static std::vector<playvane::testing::FileSpec> game_files() {
    std::vector<playvane::testing::FileSpec> files;
    for (int i = 0; i < 60; ++i) {
      files.push_back({"data/part" + std::to_string(i) + ".bin", playvane::testing::random_bytes(6000, 500 + i)});
    }
    files.push_back({"run.sh", "#!/bin/sh\nexit 0\n", true});
    return files;
  }
  static constexpr rlim_t kLimit = 16 << 10;

  void write_settings() {
    playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                     "\",\"libraries\":[\"" + library().string() +
                                                                     "\"],\"auto_download\":false}");
  }
};

// Before: the link went before anything was fetched; a Download again that stopped then left no
// link, and the drive, plugged back in, no longer gave the game back ("isn't there").
TEST_P(DownloadAgainTest, TheLinkStaysUntilTheNewCopyIsWhole) {
  const Stop stop = GetParam().stop;
  const auto files = game_files();
  const auto d = dirs("demo");
  std::optional<playvane::testing::TmpfsMount> games_drive;
  if (GetParam().games_on_a_drive_of_its_own) {
    fs::create_directories(d.install_dir.parent_path());
    games_drive.emplace(d.install_dir.parent_path());
    if (!games_drive->mounted()) GTEST_SKIP() << games_drive->error();
  }
  const auto published = service.publish("demo", "1", files, launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));

  // The player moves the game onto a drive of its own and leaves a link in its place.
  const fs::path drive_folder = tmp.path() / "drive2";
  fs::create_directories(drive_folder);
  ImageDrive drive(drive_folder, ImageDrive::Format::Ext4, 32u << 20, tmp.path() / "drive2.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path old_copy = drive_folder / "demo";
  fs::copy(d.install_dir, old_copy, fs::copy_options::recursive);
  fs::remove_all(d.install_dir);
  fs::create_symlink(old_copy, d.install_dir);
  drive.unplug();
  ASSERT_FALSE(fs::exists(old_copy));

  service.clear_log();
  const auto half_way = [&] { return service.requests_to("/cdn/chunks/").size() >= 40; };
  if (stop == Stop::Cancelled || stop == Stop::ServiceFailed || stop == Stop::Killed) {
    service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(20)));
  }
  switch (stop) {
    case Stop::Cancelled:
      ASSERT_TRUE(begin_job(engine, "demo", JobKind::Repair, {.download_again = true}));
      ASSERT_TRUE(wait_until(half_way)) << "no chunk was fetched";
      engine->update_state([](EngineState& s) { find_game(s, "demo")->job->cancel.cancel(); });
      ASSERT_TRUE(wait_idle(*engine, "demo"));
      EXPECT_FALSE(game(*engine, "demo")->error);
      break;
    case Stop::ServiceFailed: {
      ASSERT_TRUE(begin_job(engine, "demo", JobKind::Repair, {.download_again = true}));
      ASSERT_TRUE(wait_until(half_way)) << "no chunk was fetched";
      playvane::testing::Fault failing;
      failing.path_prefix = "/cdn/chunks/";
      failing.times = -1;
      failing.status = 503;
      service.clear_faults();
      service.add_fault(failing);
      ASSERT_TRUE(wait_idle(*engine, "demo"));
      EXPECT_TRUE(game(*engine, "demo")->error) << "the download ended without its chunks";
      break;
    }
    case Stop::Killed: {
      engine->shutdown();
      write_settings();
      WorkerProcess other(data_dir(), "demo", tmp.path() / "other.out", "download-again");
      ASSERT_TRUE(other.started());
      ASSERT_TRUE(wait_until(half_way)) << "no chunk was fetched: " << other.output();
      other.kill();
      engine = start_engine();
      break;
    }
    case Stop::KilledOnceBuilt: {
      engine->shutdown();
      write_settings();
      std::optional<WorkerProcess> other;
      {
        const FileSizeLimit limit(kLimit);
        other.emplace(data_dir(), "demo", tmp.path() / "other.out", "download-again");
      }
      ASSERT_TRUE(other->started());
      ASSERT_EQ(other->wait_exit(), 128 + SIGXFSZ) << other->output();
      EXPECT_GE(service.requests_to("/cdn/chunks/").size(), chunk_hashes(published.manifest).size())
          << "killed before the copy was whole";
      engine = start_engine();
      break;
    }
    case Stop::KilledApplying: {
      engine->shutdown();
      write_settings();
      WorkerProcess other(data_dir(), "demo", tmp.path() / "other.out", "download-again-dies-applying");
      ASSERT_TRUE(other.started());
      ASSERT_EQ(other.wait_exit(), 137) << other.output();
      ASSERT_TRUE(apply_recorded(d));
      // The start finishes the recorded apply: the whole copy is the game's folder, the link gone.
      engine = start_engine();
      EXPECT_FALSE(apply_recorded(d));
      EXPECT_FALSE(fs::is_symlink(d.install_dir));
      EXPECT_EQ(installed_files("demo"), as_map(files));
      EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
      ASSERT_TRUE(drive.plug_in()) << drive.error();
      EXPECT_EQ(files_under(old_copy), as_map(files)) << "the old copy changed";
      ASSERT_FALSE(run_job(engine, "demo", JobKind::Repair));
      EXPECT_EQ(game(*engine, "demo")->notice, "Every file checked out.");
      EXPECT_FALSE(fs::exists(d.download_dir)) << "the download's leftovers stayed";
      return;
    }
    case Stop::None: {
      ASSERT_TRUE(begin_job(engine, "demo", JobKind::Repair, {.download_again = true}));
      ASSERT_TRUE(wait_idle(*engine, "demo"));
      const auto g = game(*engine, "demo");
      ASSERT_FALSE(g->error) << *g->error;
      EXPECT_FALSE(fs::is_symlink(d.install_dir));
      EXPECT_EQ(installed_files("demo"), as_map(files));
      EXPECT_EQ(g->notice, "Downloaded again into " + d.install_dir.string() + ". The old copy stays at " +
                               old_copy.string() + ", untouched: delete it yourself once you no longer need it.");
      EXPECT_FALSE(fs::exists(d.download_dir)) << "the download left its folder";
      ASSERT_TRUE(drive.plug_in()) << drive.error();
      EXPECT_EQ(files_under(old_copy), as_map(files)) << "the old copy changed";
      const auto played = play_game(engine, "demo");
      EXPECT_TRUE(played) << played.error();
      EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
      return;
    }
  }
  service.clear_faults();

  ASSERT_TRUE(fs::is_symlink(d.install_dir)) << "the link went with the download";
  EXPECT_EQ(fs::read_symlink(d.install_dir), old_copy);
  // The drive back in, the game is there again, whole, and the download's leftovers go with the
  // game's next job.
  ASSERT_TRUE(drive.plug_in()) << drive.error();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Repair));
  EXPECT_EQ(game(*engine, "demo")->notice, "Every file checked out.");
  EXPECT_EQ(files_under(old_copy), as_map(files));
  EXPECT_FALSE(fs::exists(d.download_dir)) << "the download's leftovers stayed";
  engine->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, DownloadAgainTest,
    ::testing::Values(DownloadAgainCase{"CancelledWhileItDownloads", Stop::Cancelled},
                      DownloadAgainCase{"TheServiceFails", Stop::ServiceFailed},
                      DownloadAgainCase{"KilledWhileItDownloads", Stop::Killed},
                      DownloadAgainCase{"KilledOnceTheCopyIsBuilt", Stop::KilledOnceBuilt},
                      DownloadAgainCase{"KilledOnceTheCopyTookTheLinksPlace", Stop::KilledApplying},
                      DownloadAgainCase{"Whole", Stop::None},
                      DownloadAgainCase{"WholeWithGamesOnADriveOfItsOwn", Stop::None, true}),
    [](const ::testing::TestParamInfo<DownloadAgainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
