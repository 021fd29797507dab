// Install, update and repair of a game whose folder is on another drive than its library: moved
// there and linked back (mv games/<slug> /mnt/drive2/ && ln -s /mnt/drive2/<slug> games/<slug>),
// a drive mounted at the game's folder, or one mounted at the library's games/. The other drive is
// a tmpfs, which needs the namespace of testing/in_own_mount_namespace.sh (ctest runs these
// there); elsewhere they skip.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "apply_record.h"
#include "jobs_fixture.h"
#include "playvane/engine/running_game.h"
#include "playvane/testing/tmpfs_mount.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;
using playvane::testing::read_bytes;
using playvane::testing::TmpfsMount;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;

enum class Drive {
  BehindALink,      // games/demo is a link to the game's folder on the other drive
  AtTheGameFolder,  // the other drive is mounted at games/demo
  AtGames,          // the other drive is mounted at games/
};

enum class Step { Update, Repair, FirstInstall };

struct CrossDriveCase {
  const char* name;
  Drive drive;
  Step step;

  friend void PrintTo(const CrossDriveCase& c, std::ostream* os) { *os << c.name; }
};

class JobsCrossDriveTest : public JobsTest, public ::testing::WithParamInterface<CrossDriveCase> {
 protected:
  // Each build's run.sh leaves its version in `played`, so that Play shows which build it started.
  std::vector<FileSpec> build(const std::string& version) {
    std::vector<FileSpec> files = {
        {"run.sh", "#!/bin/sh\necho " + version + " > '" + played().string() + "'\n", true},
        {"a.bin", random_bytes(300000, version == "1" ? 1 : 2)},
        {"data/level.bin", random_bytes(5000, version == "1" ? 3 : 4)}};
    if (version == "1") files.push_back({"old.bin", random_bytes(3000, 5)});
    if (version == "2") files.push_back({"new/extra.bin", random_bytes(3000, 6)});
    return files;
  }
  fs::path played() const { return tmp.path() / "played"; }
  fs::path drive2() const { return tmp.path() / "drive2"; }
};

// Wherever the game's folder is, the job puts the build in it: the files there are the build's,
// a link stays a link, no apply is left recorded, and Play starts the build.
TEST_P(JobsCrossDriveTest, TheJobReachesItsBuildOnTheOtherDrive) {
  const CrossDriveCase& c = GetParam();
  service.publish("demo", "1", build("1"), launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  const auto d = dirs("demo");
  std::optional<TmpfsMount> mount;
  const auto mount_at = [&](const fs::path& at) {
    fs::create_directories(at);
    mount.emplace(at);
    return mount->mounted();
  };
  // Where the files really are.
  const fs::path real = c.drive == Drive::BehindALink ? drive2() / "demo" : d.install_dir;

  if (c.drive == Drive::AtGames && !mount_at(d.install_dir.parent_path())) GTEST_SKIP() << mount->error();
  if (c.step != Step::FirstInstall) {
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  }
  if (c.drive == Drive::BehindALink) {
    if (!mount_at(drive2())) GTEST_SKIP() << mount->error();
    // The player's move: a copy to the other drive, the folder removed, a link left in its place.
    fs::create_directories(real);
    if (c.step != Step::FirstInstall) {
      fs::copy(d.install_dir, real, fs::copy_options::recursive);
      fs::remove_all(d.install_dir);
    }
    fs::create_directories(d.install_dir.parent_path());
    fs::create_symlink(real, d.install_dir);
  }
  if (c.drive == Drive::AtTheGameFolder) {
    const fs::path aside = tmp.path() / "aside";
    if (c.step != Step::FirstInstall) fs::rename(d.install_dir, aside);
    if (!mount_at(d.install_dir)) GTEST_SKIP() << mount->error();
    if (c.step != Step::FirstInstall) fs::copy(aside, d.install_dir, fs::copy_options::recursive);
  }

  JobKind kind = JobKind::Install;
  std::string version = "1";
  if (c.step == Step::Update) {
    kind = JobKind::Update;
    version = "2";
    service.publish("demo", "2", build("2"), launch_options("run.sh"));
  }
  if (c.step == Step::Repair) {
    kind = JobKind::Repair;
    write_bytes(real / "a.bin", "damaged");
  }

  const auto error = run_job(engine, "demo", kind);

  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(game(*engine, "demo")->installed_version, version);
  EXPECT_EQ(files_under(real), as_map(build(version)));
  EXPECT_EQ(fs::is_symlink(d.install_dir), c.drive == Drive::BehindALink);
  EXPECT_FALSE(apply_recorded(d));
  EXPECT_FALSE(fs::exists(d.download_dir));
  ASSERT_TRUE(play_game(engine, "demo"));
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_FALSE(game(*engine, "demo")->error) << *game(*engine, "demo")->error;
  EXPECT_EQ(read_bytes(played()), version + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    OtherDrives, JobsCrossDriveTest,
    ::testing::Values(CrossDriveCase{"AnUpdateThroughALink", Drive::BehindALink, Step::Update},
                      CrossDriveCase{"ARepairThroughALink", Drive::BehindALink, Step::Repair},
                      CrossDriveCase{"AFirstInstallThroughALink", Drive::BehindALink, Step::FirstInstall},
                      CrossDriveCase{"AnUpdateIntoAGameFolderThatIsAMount", Drive::AtTheGameFolder, Step::Update},
                      CrossDriveCase{"ARepairInAGameFolderThatIsAMount", Drive::AtTheGameFolder, Step::Repair},
                      CrossDriveCase{"AFirstInstallIntoAGameFolderThatIsAMount", Drive::AtTheGameFolder,
                                     Step::FirstInstall},
                      CrossDriveCase{"AnUpdateUnderAMountedGamesFolder", Drive::AtGames, Step::Update},
                      CrossDriveCase{"ARepairUnderAMountedGamesFolder", Drive::AtGames, Step::Repair},
                      CrossDriveCase{"AFirstInstallUnderAMountedGamesFolder", Drive::AtGames, Step::FirstInstall}),
    [](const ::testing::TestParamInfo<CrossDriveCase>& info) { return std::string(info.param.name); });

// An update onto a nearly full drive, with the game behind a link: the new build's 600 small files
// add up to little by size but fill the drive by its pages. The job stops before its first change
// and says which drive lacks room; the game stays as it was, and Play starts it. Once the drive
// has room, the update goes in.
class JobsFullDriveTest : public JobsTest {};

TEST_F(JobsFullDriveTest, AnUpdateOntoANearlyFullDriveWaitsForRoomWithTheGamePlayable) {
  const fs::path played = tmp.path() / "played";
  const auto build = [&](const std::string& version) {
    std::vector<FileSpec> files = {{"run.sh", "#!/bin/sh\necho " + version + " > '" + played.string() + "'\n", true},
                                   {"a.bin", random_bytes(300000, version == "1" ? 1 : 2)}};
    for (int i = 0; version == "2" && i < 600; ++i) files.push_back({"many/f" + std::to_string(i), random_bytes(100, i)});
    return files;
  };
  service.publish("demo", "1", build("1"), launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  const auto d = dirs("demo");
  const fs::path drive2 = tmp.path() / "drive2";
  fs::create_directories(drive2);
  TmpfsMount mount(drive2, "size=2m");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();
  const fs::path real = drive2 / "demo";
  fs::copy(d.install_dir, real, fs::copy_options::recursive);
  fs::remove_all(d.install_dir);
  fs::create_symlink(real, d.install_dir);
  service.publish("demo", "2", build("2"), launch_options("run.sh"));

  const auto error = run_job(engine, "demo", JobKind::Update);

  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("Not enough room on " + fs::canonical(drive2).string(), 0), 0u) << *error;
  EXPECT_FALSE(apply_recorded(d));
  EXPECT_EQ(files_under(real), as_map(build("1")));
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
  ASSERT_TRUE(play_game(engine, "demo"));
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_EQ(read_bytes(played), "1\n");

  ASSERT_EQ(::mount(nullptr, drive2.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
  const auto again = run_job(engine, "demo", JobKind::Update);
  ASSERT_FALSE(again) << *again;
  EXPECT_EQ(files_under(real), as_map(build("2")));
  EXPECT_FALSE(apply_recorded(d));
  ASSERT_TRUE(play_game(engine, "demo"));
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_EQ(read_bytes(played), "2\n");
}

}  // namespace
}  // namespace playvane::engine
