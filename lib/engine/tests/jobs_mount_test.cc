// Install, update and repair where the player mounted a folder or file of theirs inside the game's
// folder. Mounting needs the namespace of testing/in_own_mount_namespace.sh (ctest runs these
// there); elsewhere they skip.
#include "apply_record.h"
#include "jobs_fixture.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/running_game.h"
#include "playvane/testing/bind_mount.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using test::wait_until;
using playvane::testing::BindMount;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;
using playvane::testing::read_bytes;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;

// Version 1 ships a save and a settings file that a player may mount their own over.
std::vector<FileSpec> version_1() {
  return {{"run.sh", "#!/bin/sh\nexit 0\n", true},
          {"a.bin", random_bytes(3000, 1)},
          {"saves/default.sav", "the game's save"},
          {"settings.ini", "the game's settings"}};
}

enum class Mounted {
  SavesFolder,
  SettingsFile,
  ModsInTheSaves,           // a folder no build ships, made by the player in saves/ and mounted at saves/mods
  FolderForTheSettings,     // settings.ini replaced by a folder of the player's holding a mount at settings.ini/inner
};

// Where each kind of mount stands, below the game's folder.
const char* mount_point(Mounted mounted) {
  switch (mounted) {
    case Mounted::SavesFolder: return "saves";
    case Mounted::SettingsFile: return "settings.ini";
    case Mounted::ModsInTheSaves: return "saves/mods";
    case Mounted::FolderForTheSettings: return "settings.ini/inner";
  }
  return "";
}

enum class Step {
  UpdateDroppingTheSave,    // version 2 no longer ships saves/default.sav
  UpdateOfTheSettings,      // version 2 ships another settings.ini
  UpdateOfAnotherFile,      // version 2 changes only a.bin
  UpdateTurningSavesIntoAFile,  // version 2 ships a file "saves" where version 1 had the folder
  Repair,                   // the player's save differs from the game's: the repair would rebuild it
  InstallOverAKeptMount,    // uninstalled with the mount kept, then installed again
};

struct MountCase {
  const char* name;
  Mounted mounted;
  Step step;
  const char* refusal;  // the job's error after "<mount point> is a mount ...; "; none: it succeeds

  friend void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }
};

class JobsMountCaseTest : public JobsTest, public ::testing::WithParamInterface<MountCase> {
 protected:
  std::vector<FileSpec> version_2(Step step) {
    std::vector<FileSpec> v2 = version_1();
    v2[1].bytes = random_bytes(3000, 2);
    if (step == Step::UpdateDroppingTheSave) v2.erase(v2.begin() + 2);
    if (step == Step::UpdateOfTheSettings) v2[3].bytes = "the game's new settings";
    if (step == Step::UpdateTurningSavesIntoAFile) v2[2] = {"saves", "now a file"};
    return v2;
  }

  // The player's files, wherever they are mounted from.
  std::map<std::string, std::string> players_files(const fs::path& players, Mounted mounted) {
    if (mounted == Mounted::SettingsFile) return {{"", read_bytes(players)}};
    return files_under(players);
  }
};

// What is at or below the player's mount stays theirs: a job that would remove, replace or add a
// file there ends before its first change with an error naming the mount, and the game stays
// installed and playable at its version; a job that touches nothing there goes ahead. Once the
// mount is gone, the same job succeeds.
TEST_P(JobsMountCaseTest, NothingOfThePlayersIsTouched) {
  const MountCase& c = GetParam();
  service.publish("demo", "1", version_1(), launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  const auto d = dirs("demo");
  const fs::path players = tmp.path() / "players";
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));

  const bool folder = c.mounted != Mounted::SettingsFile;
  const fs::path at = d.install_dir / mount_point(c.mounted);
  if (c.mounted == Mounted::ModsInTheSaves) fs::create_directories(at);
  if (c.mounted == Mounted::FolderForTheSettings) {
    fs::remove(d.install_dir / "settings.ini");
    fs::create_directories(at);
  }
  if (folder) {
    write_bytes(players / "default.sav", "the player's save");
    write_bytes(players / "slot1.sav", "the player's progress");
  } else {
    write_bytes(players, "the player's settings");
  }
  const auto players_before = players_files(players, c.mounted);
  std::optional<BindMount> mount;
  mount.emplace(players, at);
  if (!mount->mounted()) GTEST_SKIP() << mount->error();

  JobKind kind = JobKind::Update;
  if (c.step == Step::Repair) kind = JobKind::Repair;
  if (c.step == Step::InstallOverAKeptMount) {
    kind = JobKind::Install;
    ASSERT_FALSE(uninstall_game(engine, "demo", false));  // answers with the mount it kept
  } else if (c.step != Step::Repair) {
    service.publish("demo", "2", version_2(c.step), launch_options("run.sh"));
  }
  const auto game_files_before = installed_files("demo");

  const auto error = run_job(engine, "demo", kind);

  EXPECT_EQ(players_files(players, c.mounted), players_before);
  EXPECT_EQ(read_bytes(folder ? at / "default.sav" : at), folder ? "the player's save" : "the player's settings");
  if (!c.refusal) {
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(game(*engine, "demo")->installed_version, "2");
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, at.string() + " is a mount (another drive or folder); " + c.refusal);
  // Nothing changed: every file as it was, no apply begun, and the game still plays.
  EXPECT_EQ(installed_files("demo"), game_files_before);
  EXPECT_FALSE(apply_recorded(d));
  if (kind != JobKind::Install) {
    EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
    ASSERT_TRUE(play_game(engine, "demo"));
    ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  }

  // Once the player unmounted their folder, the same job goes ahead, resuming from what it fetched.
  mount.reset();
  ASSERT_FALSE(run_job(engine, "demo", kind));
  EXPECT_EQ(players_files(players, c.mounted), players_before);
}

INSTANTIATE_TEST_SUITE_P(
    PlayersMounts, JobsMountCaseTest,
    ::testing::Values(
        MountCase{"AnUpdateDroppingTheGamesSaveKeepsThePlayers", Mounted::SavesFolder, Step::UpdateDroppingTheSave,
                  "unmount it to update this game"},
        MountCase{"AnUpdateOfAMountedSettingsFileNamesIt", Mounted::SettingsFile, Step::UpdateOfTheSettings,
                  "unmount it to update this game"},
        MountCase{"ARepairWithSavesMountedNamesThem", Mounted::SavesFolder, Step::Repair,
                  "unmount it to repair this game"},
        MountCase{"AnInstallOverAKeptMountNamesIt", Mounted::SavesFolder, Step::InstallOverAKeptMount,
                  "unmount it to install this game"},
        MountCase{"AnUpdateAwayFromTheSavesGoesAhead", Mounted::SavesFolder, Step::UpdateOfAnotherFile, nullptr},
        MountCase{"AnUpdateAwayFromTheSettingsGoesAhead", Mounted::SettingsFile, Step::UpdateOfAnotherFile, nullptr},
        // The folder the update deletes for a file holds the mount: refused before the game's files
        // beside it (and the player's own note there) go.
        MountCase{"AnUpdateDeletingAFolderThatHoldsAMountNamesIt", Mounted::ModsInTheSaves,
                  Step::UpdateTurningSavesIntoAFile, "unmount it to update this game"},
        MountCase{"ARepairReplacingAFolderThatHoldsAMountNamesIt", Mounted::FolderForTheSettings, Step::Repair,
                  "unmount it to repair this game"}),
    [](const ::testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
