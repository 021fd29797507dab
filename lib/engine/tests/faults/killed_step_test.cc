// A launcher killed (SIGKILL, as kill -9) at one step of an uninstall, or of an update whose every
// path changes, and the next start. The second launcher is engine_fault_worker, killed where
// PLAYVANE_TEST_KILL_AT says. The cases with the game's folder on another drive (an ext4 image
// mounted at games/<slug>, or at a folder games/<slug> links to) need the namespace of
// testing/in_own_mount_namespace.sh (ctest runs them there); elsewhere they skip.
#include <sys/stat.h>

#include <csignal>
#include <optional>

#include "apply_record.h"
#include "faults_fixture.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/running_game.h"
#include "playvane/testing/image_drive.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::WorkerProcess;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::ImageDrive;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

bool there(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class KilledStepTest : public FaultsTest {
 protected:
  void write_settings() {
    playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                     "\",\"libraries\":[\"" + library().string() +
                                                                     "\"],\"auto_download\":false}");
  }

  // Runs the second launcher on `slug` doing `action`, killed at `step`; false (with the reason
  // added to the test's failures) when it was not killed there.
  void run_killed(const std::string& slug, const std::string& action, const std::string& step) {
    write_settings();
    ::setenv("PLAYVANE_TEST_KILL_AT", step.c_str(), 1);
    WorkerProcess other(data_dir(), slug, tmp.path() / (slug + ".out"), action);
    ::unsetenv("PLAYVANE_TEST_KILL_AT");
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.wait_exit(), 128 + SIGKILL) << "not killed at " << step << ": " << other.output();
  }
};

// An uninstall killed at each of its steps left, at the next start, a game shown installed with
// part of its files (killed while deleting them), or, killed at its very end, a state folder with
// no install.json that blocked every later install into a games folder the player emptied. The
// next start now finishes it: nothing of the game is left, it is shown uninstalled, and the
// library takes installs.
TEST_F(KilledStepTest, AnUninstallKilledAtAnyStepLeavesNothingAfterTheNextStart) {
  const char* const steps[] = {"mark-written", "file-deleted", "file-deleted:3", "folder-deleted",
                               "download-deleted", "state-moved-aside"};
  service.publish("other", "1", {{"o.bin", random_bytes(2000, 9)}});
  int n = 0;
  for (const std::string step : steps) {
    SCOPED_TRACE(step);
    // Each step on a library of its own: what one left must not decide the next.
    fs::remove_all(library());
    const std::string slug = "game" + std::to_string(n++);
    const std::vector<FileSpec> v1 = {{"run.sh", "#!/bin/sh\nexit 0\n", true},
                                      {"data/a.bin", random_bytes(3000, 1)},
                                      {"data/b.bin", random_bytes(3000, 2)},
                                      {"c.bin", random_bytes(3000, 3)}};
    service.publish(slug, "1", v1, launch_options("run.sh"));
    const auto d = dirs(slug);
    {
      auto engine = start_engine();
      add_catalogue_game(*engine, slug);
      ASSERT_FALSE(run_job(engine, slug, JobKind::Install));
      // An update staged for the game's end: the uninstall deletes a download folder too.
      service.publish(slug, "2", {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"d.bin", random_bytes(3000, 4)}},
                      launch_options("run.sh"));
      engine->update_state([&](EngineState& s) { find_game(s, slug)->running = std::make_shared<RunningGame>(); });
      ASSERT_FALSE(run_job(engine, slug, JobKind::Update));
      engine->update_state([&](EngineState& s) { find_game(s, slug)->running.reset(); });
      ASSERT_TRUE(there(d.download_dir));
      engine->shutdown();
    }

    run_killed(slug, "uninstall", step);

    auto engine = start_engine();
    const auto g = game(*engine, slug);
    EXPECT_FALSE(g && g->installed) << "shown installed";
    ASSERT_TRUE(wait_uninstall_ended(*engine, slug)) << "the killed uninstall was not finished";
    for (const auto& left : {d.install_dir, d.download_dir, d.state_dir,
                             library() / "state" / ("." + slug + ".uninstalled")}) {
      EXPECT_FALSE(there(left)) << left << " was left";
    }
    // The library takes installs, with its games folder emptied by hand too.
    for (const auto& e : fs::directory_iterator(library() / "games")) fs::remove_all(e.path());
    add_catalogue_game(*engine, "other");
    const auto refused = run_job(engine, "other", JobKind::Install);
    EXPECT_FALSE(refused) << *refused;
    if (!refused) EXPECT_TRUE(uninstall_game(engine, "other", false));
    engine->shutdown();
  }
}

// The game's folder is an ext4 drive mounted at games/<slug>, where the player keeps their own
// settings.ini. Update 2, which starts to ship a settings.ini, is staged while the game runs; a
// Verify that repairs a damaged file is killed during its apply, which the start leaves to the
// game's next job as it is on the game's own drive. Uninstalling then, keeping the player's
// files, deleted the player's settings.ini: the repair's recorded apply was taken to vouch for the
// update's paths. Only the repair's build counts now, and update 2 moved nothing in.
TEST_F(KilledStepTest, AnUninstallAfterAKilledRepairKeepsThePlayersFileAtAPathTheStagedUpdateShips) {
  const std::string slug = "demo";
  const std::vector<FileSpec> v1 = {{"run.sh", "#!/bin/sh\nexit 0\n", true},
                                    {"a.bin", random_bytes(4000, 1)},
                                    {"data/b.bin", random_bytes(4000, 2)}};
  service.publish(slug, "1", v1, launch_options("run.sh"));
  const auto d = dirs(slug);
  fs::create_directories(d.install_dir);
  ImageDrive drive(d.install_dir, ImageDrive::Format::Ext4, 32u << 20, tmp.path() / "drive.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  fs::remove(d.install_dir / "lost+found");
  const std::string players = "the player's own settings";
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, slug);
    ASSERT_FALSE(run_job(engine, slug, JobKind::Install));
    playvane::testing::write_bytes(d.install_dir / "settings.ini", players);
    auto v2 = v1;
    v2.push_back({"settings.ini", "the game's settings"});
    service.publish(slug, "2", v2, launch_options("run.sh"));
    engine->update_state([&](EngineState& s) { find_game(s, slug)->running = std::make_shared<RunningGame>(); });
    ASSERT_FALSE(run_job(engine, slug, JobKind::Update));
    engine->update_state([&](EngineState& s) { find_game(s, slug)->running.reset(); });
    ASSERT_EQ(game(*engine, slug)->staged_version, "2");
    engine->shutdown();
  }
  playvane::testing::write_bytes(d.install_dir / "a.bin", "damaged");

  run_killed(slug, "repair", "file-moved");
  ASSERT_EQ(recorded_apply(d), StagedIn::RepairFolder);

  auto engine = start_engine();
  const auto uninstalled = uninstall_game(engine, slug, false);
  ASSERT_FALSE(uninstalled);
  EXPECT_EQ(uninstalled.error(),
            "Uninstalled. " + d.install_dir.string() + " was kept: another drive or folder is mounted there.");
  EXPECT_EQ(files_under(d.install_dir), (std::map<std::string, std::string>{{"settings.ini", players}}));
  EXPECT_FALSE(game(*engine, slug) && game(*engine, slug)->installed);
  for (const auto& left : {d.download_dir, d.state_dir}) EXPECT_FALSE(there(left)) << left << " was left";
  engine->shutdown();
}

// Where the game's folder is.
enum class Place {
  LibraryDrive,          // the library's own drive
  DriveAtTheGameFolder,  // another drive, mounted at games/<slug>
  DriveBehindALink,      // another drive, games/<slug> a link to a folder on it
};

struct UpdateKill {
  const char* name;
  Place place;
  const char* step;
  bool unplugged = false;  // the drive is unplugged before the next start, and plugged in after
  JobKind resumed_by = JobKind::Install;  // Update or Repair: that job, else Play, goes on after the start

  friend void PrintTo(const UpdateKill& c, std::ostream* os) { *os << c.name; }
};

class KilledUpdateTest : public KilledStepTest, public ::testing::WithParamInterface<UpdateKill> {
 protected:
  // Every path of build 1 changes in build 2: its apply removes them all before its first move.
  std::vector<FileSpec> build(const std::string& version) {
    return {{"run-" + version + ".sh", "#!/bin/sh\necho " + version + " > '" + played().string() + "'\n", true},
            {"data-" + version + "/a.bin", random_bytes(4000, version == "1" ? 1 : 2)},
            {"b-" + version + ".bin", random_bytes(4000, version == "1" ? 3 : 4)}};
  }
  fs::path played() const { return tmp.path() / "played"; }
};

// An update whose every path changes, killed after its apply's removals (the game's folder then
// empty, its apply record and the whole staged build there) or after its first move. On the
// library's own drive, the next start showed build 1 over an empty folder, and Play, Verify, Update
// and Download again all said it "isn't there"; with the game on another drive, plugged in, Play
// said so too. The apply is now finished from the staged build: by the start on the library's
// drive, by Play, Update or Verify on another drive. A drive unplugged before the next start is still named as not
// there, with the apply kept and nothing written, until it is plugged in again.
TEST_P(KilledUpdateTest, TheNextStartOrPlayFinishesTheUpdate) {
  const UpdateKill& c = GetParam();
  const std::string slug = "demo";
  service.publish(slug, "1", build("1"), launch_options("run-1.sh"));
  const auto d = dirs(slug);
  std::optional<ImageDrive> drive;
  fs::path real = d.install_dir;
  if (c.place != Place::LibraryDrive) {
    const fs::path at = c.place == Place::DriveAtTheGameFolder ? d.install_dir : tmp.path() / "drive2";
    fs::create_directories(at);
    drive.emplace(at, ImageDrive::Format::Ext4, 32u << 20, tmp.path() / "drive.img");
    if (!drive->mounted()) GTEST_SKIP() << drive->error();
    // A fresh ext4 drive holds lost+found: the game's folder is to hold only the game.
    fs::remove(at / "lost+found");
    if (c.place == Place::DriveBehindALink) {
      real = at / slug;
      fs::create_directories(real);
      fs::create_directories(d.install_dir.parent_path());
      fs::create_symlink(real, d.install_dir);
    }
  }
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, slug);
    ASSERT_FALSE(run_job(engine, slug, JobKind::Install));
    ASSERT_EQ(files_under(real), as_map(build("1")));
    engine->shutdown();
  }
  service.publish(slug, "2", build("2"), launch_options("run-2.sh"));

  run_killed(slug, "update", c.step);
  ASSERT_TRUE(apply_recorded(d));
  auto left = files_under(real);
  std::erase_if(left, [](const auto& file) { return file.first.starts_with(".playvane-staging/"); });
  if (std::string(c.step) == "removals-made") ASSERT_TRUE(left.empty()) << "the removals left files";

  if (c.unplugged) {
    drive->unplug();
    auto engine = start_engine();
    EXPECT_EQ(game(*engine, slug)->installed_version, "1");
    const auto refused = play_game(engine, slug);
    ASSERT_FALSE(refused) << "played with the drive unplugged";
    EXPECT_EQ(refused.error(), d.install_dir.string() + " isn't there. If the game is on a drive that isn't "
                                                        "plugged in, plug it in and try again.");
    EXPECT_TRUE(game(*engine, slug)->folder_missing);
    EXPECT_TRUE(apply_recorded(d));
    // Nothing went into what the drive left on the library's drive.
    EXPECT_TRUE(files_under(d.install_dir).empty());
    engine->shutdown();
    ASSERT_TRUE(drive->plug_in()) << drive->error();
  }

  auto engine = start_engine();
  if (c.place == Place::LibraryDrive) {
    EXPECT_EQ(game(*engine, slug)->installed_version, "2") << "the start did not finish the update";
    EXPECT_FALSE(apply_recorded(d));
  }
  if (c.resumed_by != JobKind::Install) {
    const auto resumed = run_job(engine, slug, c.resumed_by);
    ASSERT_FALSE(resumed) << *resumed;
    EXPECT_EQ(game(*engine, slug)->installed_version, "2");
    EXPECT_FALSE(apply_recorded(d));
  }
  const auto started = play_game(engine, slug);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_until([&] { return !game(*engine, slug)->running; }));
  EXPECT_EQ(playvane::testing::read_bytes(played()), "2\n");
  const auto g = game(*engine, slug);
  EXPECT_EQ(g->installed_version, "2");
  EXPECT_FALSE(g->staged_version);
  EXPECT_FALSE(g->folder_missing);
  EXPECT_EQ(files_under(real), as_map(build("2")));
  EXPECT_FALSE(apply_recorded(d));
  EXPECT_FALSE(there(d.download_dir));
  engine->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledUpdateTest,
    ::testing::Values(
        UpdateKill{"OnTheLibraryDriveAfterTheRemovals", Place::LibraryDrive, "removals-made"},
        UpdateKill{"OnTheLibraryDriveAfterOneMove", Place::LibraryDrive, "file-moved"},
        UpdateKill{"OnADriveAtTheGameFolderAfterTheRemovals", Place::DriveAtTheGameFolder, "removals-made"},
        UpdateKill{"OnADriveAtTheGameFolderAfterOneMove", Place::DriveAtTheGameFolder, "file-moved"},
        UpdateKill{"OnADriveBehindALinkAfterTheRemovals", Place::DriveBehindALink, "removals-made"},
        UpdateKill{"OnADriveBehindALinkAfterOneMove", Place::DriveBehindALink, "file-moved"},
        UpdateKill{"OnADriveAtTheGameFolderAfterTheRemovalsThenUpdate", Place::DriveAtTheGameFolder, "removals-made",
                   false, JobKind::Update},
        UpdateKill{"OnADriveBehindALinkAfterTheRemovalsThenVerify", Place::DriveBehindALink, "removals-made", false,
                   JobKind::Repair},
        UpdateKill{"OnADriveAtTheGameFolderUnpluggedAfterTheRemovals", Place::DriveAtTheGameFolder, "removals-made",
                   true},
        UpdateKill{"OnADriveBehindALinkUnpluggedAfterTheRemovals", Place::DriveBehindALink, "removals-made", true}),
    [](const ::testing::TestParamInfo<UpdateKill>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
