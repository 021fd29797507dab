// The update of a game whose drive the player unplugged: an ext4 image mounted at the library's
// games/, at games/demo, or linked from games/demo, unmounted once the game is installed, then
// plugged in again. Mounting needs the namespace of testing/in_own_mount_namespace.sh (ctest runs
// these there); elsewhere they skip.
#include <optional>
#include <set>

#include "apply_record.h"
#include "jobs_fixture.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/running_game.h"
#include "playvane/testing/image_drive.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using playvane::testing::FileSpec;
using playvane::testing::ImageDrive;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

std::string unplugged_text(const fs::path& game_folder) {
  return game_folder.string() +
         " isn't there. If the game is on a drive that isn't plugged in, plug it in and try again.";
}

enum class Drive {
  AtGames,          // mounted at games/: unplugged, games/demo is missing
  AtTheGameFolder,  // mounted at games/demo: unplugged, games/demo is an empty folder
  BehindALink,      // the game on the drive, games/demo a link there: unplugged, a link to nothing
};

enum class Start {
  Job,              // the player's Update
  Refresh,          // the automatic update a refresh starts
  StagedWhilePlaying,  // the player's Update, of a build staged while the game ran
};

struct UnpluggedCase {
  const char* name;
  Drive drive;
  Start start;

  friend void PrintTo(const UnpluggedCase& c, std::ostream* os) { *os << c.name; }
};

class JobsUnpluggedDriveTest : public JobsTest, public ::testing::WithParamInterface<UnpluggedCase> {
 protected:
  std::vector<FileSpec> build(const std::string& version) {
    return {{"run.sh", "#!/bin/sh\nexit 0\n", true},
            {"kept.bin", random_bytes(300000, 1)},
            {"a.bin", random_bytes(3000, version == "1" ? 2 : 3)}};
  }

  // Every entry under `root`, links not followed: what the library's drive holds there.
  static std::set<std::string> entries_under(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
  }
};

// An update of the installed game with its drive unplugged would put only the changed file onto
// the library's drive and call build 2 installed: once the drive is back, build 1 runs under build
// 2's name. The job stops before it fetches or makes anything, naming the game's folder; a build
// it staged before stays. With the drive back, the update goes in onto the drive.
TEST_P(JobsUnpluggedDriveTest, AnUpdateWaitsForTheDrive) {
  const UnpluggedCase& c = GetParam();
  service.publish("demo", "1", build("1"), launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  const auto d = dirs("demo");
  const fs::path games = d.install_dir.parent_path();
  const fs::path at = c.drive == Drive::AtGames           ? games
                      : c.drive == Drive::AtTheGameFolder ? d.install_dir
                                                          : tmp.path() / "drive2";
  fs::create_directories(at);
  fs::create_directories(games);
  ImageDrive drive(at, ImageDrive::Format::Ext4, 32u << 20, tmp.path() / "drive.img");
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  // Where the game's files really are.
  const fs::path real = c.drive == Drive::BehindALink ? at / "demo" : d.install_dir;
  if (c.drive == Drive::BehindALink) {
    fs::create_directories(real);
    fs::create_symlink(real, d.install_dir);
  }
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  service.publish("demo", "2", build("2"), launch_options("run.sh"));
  if (c.start == Start::StagedWhilePlaying) {
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running = std::make_shared<RunningGame>(); });
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running.reset(); });
    ASSERT_EQ(game(*engine, "demo")->staged_version, "2");
  }
  const auto staged_before = files_under(d.download_dir);
  drive.unplug();
  const auto games_before = entries_under(games);
  service.clear_log();

  std::optional<std::string> error;
  if (c.start == Start::Refresh) {
    run_refresh(engine, true);
    ASSERT_TRUE(wait_idle(*engine, "demo"));
    error = game(*engine, "demo")->error;
  } else {
    error = run_job(engine, "demo", JobKind::Update);
  }

  ASSERT_TRUE(error) << "updated; the library's games folder now holds "
                     << ::testing::PrintToString(entries_under(games));
  EXPECT_EQ(*error, unplugged_text(d.install_dir));
  EXPECT_EQ(entries_under(games), games_before) << "something was made on the library's drive";
  EXPECT_EQ(files_under(d.download_dir), staged_before);
  EXPECT_TRUE(service.requests_to("/cdn/chunks/").empty()) << "the job fetched chunks for an apply it cannot make";
  EXPECT_FALSE(apply_recorded(d));
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");

  ASSERT_TRUE(drive.plug_in()) << drive.error();
  service.clear_log();
  const auto again = run_job(engine, "demo", JobKind::Update);
  ASSERT_FALSE(again) << *again;
  EXPECT_EQ(game(*engine, "demo")->installed_version, "2");
  EXPECT_EQ(files_under(real), as_map(build("2")));
  EXPECT_FALSE(fs::exists(d.download_dir));
  if (c.start == Start::StagedWhilePlaying) {
    EXPECT_TRUE(service.requests_to("/cdn/chunks/").empty()) << "the staged build was fetched again";
  }
  // It all went onto the drive.
  drive.unplug();
  EXPECT_EQ(entries_under(games), games_before);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, JobsUnpluggedDriveTest,
    ::testing::Values(UnpluggedCase{"AnUpdateWithTheDriveAtGamesUnplugged", Drive::AtGames, Start::Job},
                      UnpluggedCase{"AnUpdateWithTheDriveAtTheGameFolderUnplugged", Drive::AtTheGameFolder,
                                    Start::Job},
                      UnpluggedCase{"AnUpdateThroughALinkToAnUnpluggedDrive", Drive::BehindALink, Start::Job},
                      UnpluggedCase{"AnAutomaticUpdateWithTheDriveAtGamesUnplugged", Drive::AtGames,
                                    Start::Refresh},
                      UnpluggedCase{"AnAutomaticUpdateWithTheDriveAtTheGameFolderUnplugged",
                                    Drive::AtTheGameFolder, Start::Refresh},
                      UnpluggedCase{"AStagedUpdateWithTheDriveAtGamesUnplugged", Drive::AtGames,
                                    Start::StagedWhilePlaying},
                      UnpluggedCase{"AStagedUpdateWithTheDriveAtTheGameFolderUnplugged", Drive::AtTheGameFolder,
                                    Start::StagedWhilePlaying}),
    [](const ::testing::TestParamInfo<UnpluggedCase>& info) { return std::string(info.param.name); });

// A repair brings every file anew: a game folder the player deleted is no unplugged drive, and the
// repair rebuilds it whole.
TEST_F(JobsTest, ARepairRebuildsAGameFolderThePlayerDeleted) {
  const std::vector<FileSpec> files = {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data/a.bin", random_bytes(3000, 1)}};
  service.publish("demo", "1", files, launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  fs::remove_all(dirs("demo").install_dir);

  const auto error = run_job(engine, "demo", JobKind::Repair);

  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(installed_files("demo"), as_map(files));
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
}

}  // namespace
}  // namespace playvane::engine
