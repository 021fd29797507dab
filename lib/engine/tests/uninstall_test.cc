#include <atomic>
#include <future>
#include <thread>

#include "apply_record.h"
#include "jobs_fixture.h"
#include "playvane/client/apply_staged.h"
#include "playvane/client/atomic_write.h"
#include "playvane/client/game_lock.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/launcher_update.h"
#include "playvane/testing/bind_mount.h"

namespace playvane::engine {
namespace {

using test::HoldAt;
using test::JobsTest;
using test::wait_until;
using playvane::testing::BindMount;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;
using playvane::testing::read_bytes;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;

class UninstallTest : public JobsTest {
 protected:
  // An engine whose operations can be held at `hold` (see HoldAt).
  EngineOptions holding(const HoldAt& hold) {
    auto options = quiet_options();
    options.hold_at = hold.hook();
    return options;
  }
  void expect_no_folders(const std::string& slug) {
    const auto d = dirs(slug);
    for (const auto& folder : {d.install_dir, d.download_dir, d.state_dir}) EXPECT_FALSE(fs::exists(folder)) << folder;
  }

  // The demo game installed at version 1 and playing (its launch script sleeps), with version 2
  // staged for after its end; `v2` gets version 2's files.
  void play_with_update_staged(const std::shared_ptr<Engine>& engine, std::vector<FileSpec>& v2) {
    const std::vector<FileSpec> v1 = {{"run.sh", "#!/bin/sh\nexec sleep 600\n", true}, {"a.bin", random_bytes(3000, 1)}};
    service.publish("demo", "1", v1, launch_options("run.sh"));
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    ASSERT_TRUE(play_game(engine, "demo"));
    v2 = v1;
    v2[1].bytes = random_bytes(3000, 2);
    service.publish("demo", "2", v2, launch_options("run.sh"));
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
    ASSERT_EQ(game(*engine, "demo")->staged_version, "2");
  }

  std::shared_ptr<Engine> installed_demo(EngineOptions options = quiet_options()) {
    service.publish("demo", "1", {{"bin/deep/game", random_bytes(3000, 1), true}, {"a.bin", random_bytes(3000, 2)}});
    auto engine = start_engine(std::move(options));
    add_catalogue_game(*engine, "demo");
    EXPECT_FALSE(run_job(engine, "demo", JobKind::Install));
    return engine;
  }
};

// The copy an apply onto another drive left in the game's folder (its launcher killed while making
// it) is the launcher's, not a file the game made: it goes with the game.
TEST_F(UninstallTest, KeepsFilesTheGameMadeUnlessAskedAndTheFolderHoldingThem) {
  auto engine = installed_demo();
  const auto d = dirs("demo");
  write_bytes(d.install_dir / "saves" / "slot1", "progress");
  write_bytes(client::game_drive_staging_dir(d) / "bin" / "deep" / "game", "part of a cop");
  ASSERT_TRUE(uninstall_files_task(d, false));
  EXPECT_TRUE(fs::exists(d.install_dir / "saves" / "slot1"));
  EXPECT_FALSE(fs::exists(client::game_drive_staging_dir(d)));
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

// An apply stopped half-way (a file only the new build has moved in, manifest.json still naming
// the old build): the uninstall deletes the staged build's files with the installed ones, and the
// staged build itself under the game lock, so that every file of the game goes and the record
// cannot have the apply finished into the folders after they are deleted.
TEST_F(UninstallTest, AnApplyLeftHalfWayLeavesNothingOfTheGameBehind) {
  auto engine = start_engine();
  ASSERT_NO_FATAL_FAILURE(install_demo_with_update_staged(engine));
  const auto d = dirs("demo");
  ASSERT_TRUE(client::write_atomic(apply_record_path(d), "{}"));
  fs::rename(d.download_dir / "staging" / "new.bin", d.install_dir / "new.bin");

  ASSERT_TRUE(uninstall_game(engine, "demo", false));
  expect_no_folders("demo");
}

constexpr const char* kDamagedManifestText =
    "The record of this game's files is damaged, so they can't be told apart from files the game created. "
    "Uninstalling it with those files deleted too still works.";

// What an update left beside the installed game when the uninstall came.
enum class Leftover {
  WaitingUpdate,         // staged for after the game's end, no apply recorded: none of it moved in
  DownloadRenamedAside,  // an apply stopped while deleting its download folder, the chunks still there
  TornManifest,          // manifest.json cut short, the update waiting
};

// Each case installs the demo with "cfg/base.ini" and stages its update, in which "cfg" is a file,
// writes the player's own files into the game folder, leaves `leftover` and uninstalls. An update
// only waiting has moved nothing in, so a path only it has is the player's; a download folder
// renamed aside has no later apply or download to remove it; with a torn manifest.json the game's
// files cannot be told from the player's, which only matters when they are to stay.
struct LeftoverCase {
  const char* name;
  Leftover leftover;
  bool delete_extras;
  std::map<std::string, std::string> players;  // written into the game folder: path -> bytes
  const char* refusal;                         // the uninstall's answer; none: it succeeds

  friend void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }
};

class LeftoverUninstallTest : public UninstallTest, public ::testing::WithParamInterface<LeftoverCase> {
 protected:
  void leave(Leftover leftover, const client::GameDirs& d) {
    switch (leftover) {
      case Leftover::WaitingUpdate:
        return;
      case Leftover::DownloadRenamedAside: {
        // The apply ran to its last step: the download folder renamed aside, its chunks not yet
        // deleted. Its record stays, as the apply did not get to remove it.
        const fs::path chunks = tmp.path() / "chunks";
        fs::copy(d.download_dir / "chunks", chunks);
        ASSERT_FALSE(fs::is_empty(chunks));
        ASSERT_TRUE(client::write_atomic(apply_record_path(d), "{}"));
        ASSERT_TRUE(client::apply_staged(d));
        fs::create_directory(client::discarded_download_dir(d));
        fs::rename(chunks, client::discarded_download_dir(d) / "chunks");
        return;
      }
      case Leftover::TornManifest: {
        const std::string manifest = read_bytes(d.state_dir / "manifest.json");
        write_bytes(d.state_dir / "manifest.json", manifest.substr(0, manifest.size() / 2));
        return;
      }
    }
  }
};

TEST_P(LeftoverUninstallTest, TakesTheGameAndOnlyTheGame) {
  const LeftoverCase& c = GetParam();
  auto engine = start_engine();
  ASSERT_NO_FATAL_FAILURE(install_demo_with_update_staged(engine, {{"cfg/base.ini", random_bytes(300, 5)}},
                                                          {{"cfg", random_bytes(300, 6)}}));
  const auto d = dirs("demo");
  for (const auto& [path, bytes] : c.players) write_bytes(d.install_dir / path, bytes);
  ASSERT_NO_FATAL_FAILURE(leave(c.leftover, d));
  const auto before = installed_files("demo");

  const auto uninstalled = uninstall_game(engine, "demo", c.delete_extras);

  if (c.refusal) {
    ASSERT_FALSE(uninstalled);
    EXPECT_EQ(uninstalled.error(), c.refusal);
    EXPECT_EQ(installed_files("demo"), before);
    EXPECT_TRUE(fs::exists(d.download_dir / "staged.json"));
    EXPECT_TRUE(fs::exists(d.state_dir / "install.json"));
    EXPECT_TRUE(game(*engine, "demo")->installed);
    return;
  }
  ASSERT_TRUE(uninstalled) << uninstalled.error();
  if (c.delete_extras) {
    EXPECT_FALSE(fs::exists(d.install_dir));
  } else {
    EXPECT_EQ(installed_files("demo"), c.players);
  }
  for (const auto& folder : {d.download_dir, client::discarded_download_dir(d), d.state_dir}) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  EXPECT_FALSE(game(*engine, "demo")->installed);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateLeftovers, LeftoverUninstallTest,
    ::testing::Values(
        LeftoverCase{"AWaitingUpdateLeavesThePlayersFilesAtItsPaths", Leftover::WaitingUpdate, false,
                     {{"new.bin", "the player's"}, {"cfg/mine.ini", "the player's too"}}, nullptr},
        LeftoverCase{"AnApplyStoppedDeletingItsDownloadLeavesNoChunks", Leftover::DownloadRenamedAside, false,
                     {{"saves/slot1", "progress"}}, nullptr},
        LeftoverCase{"ATornManifestGoesWithTheExtras", Leftover::TornManifest, true,
                     {{"saves/slot1", "progress"}}, nullptr},
        LeftoverCase{"ATornManifestWithoutTheExtrasDeletesNothing", Leftover::TornManifest, false,
                     {{"saves/slot1", "progress"}}, kDamagedManifestText}),
    [](const ::testing::TestParamInfo<LeftoverCase>& info) { return std::string(info.param.name); });

// The watcher ends the game's run and claims it for the staged update's apply in one change: held
// between that change and the apply, the game refuses an uninstall (which would delete the folders
// the apply is about to write), a job and Play; once applied, it uninstalls whole.
TEST_F(UninstallTest, TheApplyAfterAGameEndsHoldsTheGameAgainstAnUninstall) {
  HoldAt apply(EngineOptions::HoldPoint::ApplyAfterExit);
  auto engine = start_engine(holding(apply));
  std::vector<FileSpec> v2;
  ASSERT_NO_FATAL_FAILURE(play_with_update_staged(engine, v2));

  apply.arm();
  ASSERT_TRUE(force_close_game(*engine, "demo"));
  ASSERT_TRUE(apply.wait_reached());
  EXPECT_FALSE(game(*engine, "demo")->running);
  EXPECT_EQ(uninstall_game(engine, "demo", true).error(), "Already working on this game.");
  EXPECT_EQ(begin_job(engine, "demo", JobKind::Repair).error(), "Already working on this game.");
  EXPECT_EQ(play_game(engine, "demo").error(), "Already working on this game.");
  apply.release();

  ASSERT_TRUE(wait_until([&] {
    auto g = game(*engine, "demo");
    return g->installed_version == "2" && g->claim == GameClaim::None;
  }));
  EXPECT_FALSE(game(*engine, "demo")->error);
  EXPECT_EQ(installed_files("demo"), as_map(v2));
  ASSERT_TRUE(uninstall_game(engine, "demo", false));
  expect_no_folders("demo");
}

// A runtime that stops between the watcher's claim for the apply after the game's end and the
// apply's start never runs the apply: the claim must not stay behind, or the game would refuse
// every uninstall, job and Play from then on.
TEST_F(UninstallTest, AnApplyAfterAGameEndsThatNeverStartsGivesTheGameBack) {
  HoldAt spawn(EngineOptions::HoldPoint::ApplyAfterExitSpawn);
  auto engine = start_engine(holding(spawn));
  std::vector<FileSpec> v2;
  ASSERT_NO_FATAL_FAILURE(play_with_update_staged(engine, v2));

  spawn.arm();
  ASSERT_TRUE(force_close_game(*engine, "demo"));
  ASSERT_TRUE(spawn.wait_reached());
  EXPECT_EQ(game(*engine, "demo")->claim, GameClaim::Apply);
  engine->runtime.stop();
  spawn.release();
  ASSERT_TRUE(engine->runtime.join(std::chrono::seconds(60)));
  auto g = game(*engine, "demo");
  EXPECT_EQ(g->claim, GameClaim::None);
  EXPECT_EQ(g->installed_version, "1");  // never applied
  ASSERT_TRUE(uninstall_game(engine, "demo", true));
  expect_no_folders("demo");
}

// Play holds the game from its checks until the started game is stored as running: an uninstall
// (or a second Play) in between is refused rather than deleting the files of a game that starts.
// A start that fails gives the game back.
TEST_F(UninstallTest, AGameThatIsStartingHoldsItAgainstAnUninstall) {
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexec sleep 600\n", true}}, launch_options("run.sh"));
  HoldAt start(EngineOptions::HoldPoint::GameStart);
  auto engine = start_engine(holding(start));
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));

  start.arm();
  auto played = std::async(std::launch::async, [&] { return play_game(engine, "demo"); });
  ASSERT_TRUE(start.wait_reached());
  EXPECT_EQ(uninstall_game(engine, "demo", true).error(), "Already working on this game.");
  EXPECT_EQ(play_game(engine, "demo").error(), "Already running.");
  start.release();
  ASSERT_EQ(played.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(played.get());
  auto g = game(*engine, "demo");
  EXPECT_TRUE(g->running);
  EXPECT_TRUE(g->installed);
  EXPECT_EQ(g->claim, GameClaim::None);
  ASSERT_TRUE(force_close_game(*engine, "demo"));
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));

  // Another file stays: a folder left empty is one whose drive is away, which Play names instead.
  playvane::testing::write_bytes(dirs("demo").install_dir / "readme.txt", "the player's notes");
  fs::remove(dirs("demo").install_dir / "run.sh");
  auto failed = play_game(engine, "demo");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Couldn't start ", 0), 0u) << failed.error();
  EXPECT_EQ(game(*engine, "demo")->claim, GameClaim::None);
  ASSERT_TRUE(uninstall_game(engine, "demo", true));
  expect_no_folders("demo");
}

// The restart that installs a launcher update would end the process in the middle of a deletion:
// it waits for the uninstall instead.
TEST_F(UninstallTest, ARestartWaitsForTheUninstallUnderWay) {
  HoldAt deletion(EngineOptions::HoldPoint::UninstallDeletion);
  auto engine = installed_demo(holding(deletion));
  deletion.arm();
  auto uninstalled = std::async(std::launch::async, [&] { return uninstall_game(engine, "demo", true); });
  ASSERT_TRUE(deletion.wait_reached());
  EXPECT_EQ(install_pending_launcher_update(*engine).error(), "Wait for the uninstall to finish before restarting.");
  deletion.release();
  ASSERT_EQ(uninstalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(uninstalled.get());
  expect_no_folders("demo");
  EXPECT_EQ(install_pending_launcher_update(*engine).error(), "No update has been downloaded yet.");
}

// Two restarts at once, each on its own command thread: the one that fails first gives back only
// its own hold on the uninstall, so the other, still on its way to the restart, keeps it out.
TEST_F(UninstallTest, ARestartThatFailsLeavesTheUninstallOutWhileAnotherGoesOn) {
  HoldAt restart(EngineOptions::HoldPoint::RestartInstall);
  auto engine = installed_demo(holding(restart));
  restart.arm();
  auto held = std::async(std::launch::async, [&] { return install_pending_launcher_update(*engine); });
  ASSERT_TRUE(restart.wait_reached());
  EXPECT_EQ(install_pending_launcher_update(*engine).error(), "No update has been downloaded yet.");
  EXPECT_EQ(uninstall_game(engine, "demo", true).error(), kRestartingText);
  EXPECT_TRUE(fs::exists(dirs("demo").install_dir));

  restart.release();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(held.get().error(), "No update has been downloaded yet.");
  ASSERT_TRUE(uninstall_game(engine, "demo", true));
  expect_no_folders("demo");
}


// The game's folder a link the player made to a folder elsewhere: whatever the record and the
// flag, only the link goes, the target keeps every file, and the answer names it. The game is
// uninstalled all the same.
TEST_F(UninstallTest, ALinkedGameFolderLosesOnlyTheLink) {
  const struct {
    const char* name;
    bool delete_extras;
    bool damaged_manifest;
  } cases[] = {{"keeping extras", false, false}, {"deleting extras", true, false}, {"damaged record", false, true}};
  auto engine = installed_demo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = dirs("demo");
    write_bytes(d.install_dir / "saves" / "slot1", "progress");
    const fs::path target = tmp.path() / c.name / "demo";
    fs::create_directories(target.parent_path());
    fs::rename(d.install_dir, target);
    fs::create_directory_symlink(target, d.install_dir);
    if (c.damaged_manifest) write_bytes(d.state_dir / "manifest.json", "{");
    const auto before = files_under(target);
    ASSERT_EQ(before.size(), 3u);
    // The launcher's own copy, left where the link leads, goes all the same.
    write_bytes(client::game_drive_staging_dir(d) / "a.bin", "part of a cop");

    const auto uninstalled = uninstall_game(engine, "demo", c.delete_extras);
    ASSERT_FALSE(uninstalled);
    EXPECT_EQ(uninstalled.error(), "Uninstalled. The game's folder was a link, so only the link was removed; its target " +
                                       target.string() + " was kept.");
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.install_dir)));
    EXPECT_EQ(files_under(target), before);
    EXPECT_FALSE(game(*engine, "demo")->installed);
    EXPECT_FALSE(fs::exists(d.state_dir));
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  }
}

// Where the player mounted something of theirs in the game's folders. Mounting needs the namespace
// of testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere they skip.
class UninstallMountTest : public UninstallTest {
 protected:
  // The game ships a save and a settings file the player may mount their own over.
  std::shared_ptr<Engine> installed_with_saves() {
    service.publish("demo", "1", {{"bin/game", random_bytes(3000, 1), true}, {"a.bin", random_bytes(3000, 2)},
                                  {"saves/default.sav", "the game's save"}, {"settings.ini", "the game's settings"}});
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    EXPECT_FALSE(run_job(engine, "demo", JobKind::Install));
    return engine;
  }

  // The uninstalled game: out of the table, its download and state folders gone.
  void expect_uninstalled(Engine& engine) {
    const auto d = dirs("demo");
    EXPECT_FALSE(game(engine, "demo")->installed);
    EXPECT_FALSE(fs::exists(d.state_dir));
    EXPECT_FALSE(fs::exists(d.download_dir));
  }
};

enum class Mounted { SavesFolder, SettingsFile };

struct MountCase {
  const char* name;
  Mounted mounted;
  bool damaged_manifest;
  bool delete_extras;

  friend void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }
};

class UninstallMountCaseTest : public UninstallMountTest, public ::testing::WithParamInterface<MountCase> {};

// The player's own saves folder (or settings file) mounted where the game keeps its own: every file
// of the player's stays, the mount point stays, the game's files go, and the answer names the
// folder kept.
TEST_P(UninstallMountCaseTest, ThePlayersMountStaysWhole) {
  const MountCase& c = GetParam();
  auto engine = installed_with_saves();
  const auto d = dirs("demo");
  const fs::path players = tmp.path() / "players";
  const bool folder = c.mounted == Mounted::SavesFolder;
  const fs::path at = d.install_dir / (folder ? "saves" : "settings.ini");
  if (folder) {
    write_bytes(players / "default.sav", "the player's save");
    write_bytes(players / "deep" / "slot2.sav", "more progress");
  } else {
    write_bytes(players, "the player's settings");
  }
  const auto players_before = folder ? files_under(players) : std::map<std::string, std::string>{{"", read_bytes(players)}};
  write_bytes(d.install_dir / "notes.txt", "an extra outside the mount");
  if (c.damaged_manifest) write_bytes(d.state_dir / "manifest.json", "{\"files\":");
  BindMount mount(players, at);
  if (!mount.mounted()) GTEST_SKIP() << mount.error();

  const auto uninstalled = uninstall_game(engine, "demo", c.delete_extras);
  ASSERT_FALSE(uninstalled);
  EXPECT_EQ(uninstalled.error(), "Uninstalled. " + at.string() + " was kept: another drive or folder is mounted there.");
  const auto players_after = folder ? files_under(players) : std::map<std::string, std::string>{{"", read_bytes(players)}};
  EXPECT_EQ(players_after, players_before);
  EXPECT_TRUE(fs::exists(at));
  EXPECT_FALSE(fs::exists(d.install_dir / "bin"));
  EXPECT_FALSE(fs::exists(d.install_dir / "a.bin"));
  EXPECT_EQ(fs::exists(d.install_dir / "notes.txt"), !c.delete_extras);
  expect_uninstalled(*engine);
}

INSTANTIATE_TEST_SUITE_P(
    PlayersMounts, UninstallMountCaseTest,
    ::testing::Values(MountCase{"SavesKeepingExtras", Mounted::SavesFolder, false, false},
                      MountCase{"SavesDeletingExtras", Mounted::SavesFolder, false, true},
                      MountCase{"SavesBehindADamagedRecord", Mounted::SavesFolder, true, true},
                      MountCase{"SettingsKeepingExtras", Mounted::SettingsFile, false, false},
                      MountCase{"SettingsBehindADamagedRecord", Mounted::SettingsFile, true, true}),
    [](const ::testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

// A disk mounted at the game's folder itself: the game's files on it go, with the extras or
// without, and the folder stays as the mount point, named in the answer.
TEST_F(UninstallMountTest, AGameFolderThatIsAMountIsEmptiedAndKept) {
  auto engine = installed_with_saves();
  for (const bool delete_extras : {false, true}) {
    SCOPED_TRACE(delete_extras ? "deleting extras" : "keeping extras, none there");
    const auto d = dirs("demo");
    const fs::path disk = tmp.path() / (delete_extras ? "disk-all" : "disk");
    fs::copy(d.install_dir, disk, fs::copy_options::recursive);
    if (delete_extras) write_bytes(disk / "saves" / "slot1.sav", "progress");
    std::optional<BindMount> mount;
    mount.emplace(disk, d.install_dir);
    if (!mount->mounted()) GTEST_SKIP() << mount->error();

    const auto uninstalled = uninstall_game(engine, "demo", delete_extras);
    ASSERT_FALSE(uninstalled);
    EXPECT_EQ(uninstalled.error(),
              "Uninstalled. " + d.install_dir.string() + " was kept: another drive or folder is mounted there.");
    EXPECT_TRUE(fs::is_directory(d.install_dir));
    EXPECT_TRUE(fs::is_empty(disk));
    expect_uninstalled(*engine);
    mount.reset();
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  }
}

// The player mounts and unmounts their saves folder, which holds files of the same names as the
// game's saves, over and over while the uninstall runs: a file checked while nothing was mounted
// and deleted once something was is the player's. No file of theirs may go, however the two meet.
// The toggling is bounded in count and ends with the uninstall; a run in which they never meet
// passes as well.
TEST_F(UninstallMountTest, AMountMadeWhileTheUninstallRunsIsNeverCrossed) {
  constexpr int kSaves = 400;
  std::vector<FileSpec> files = {{"bin/game", random_bytes(3000, 1), true}};
  const fs::path players = tmp.path() / "players";
  for (int i = 0; i < kSaves; ++i) {
    const std::string name = "slot" + std::to_string(i) + ".sav";
    files.push_back({"saves/" + name, "the game's"});
    write_bytes(players / name, "the player's");
  }
  service.publish("demo", "1", files);
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  const auto d = dirs("demo");
  const auto players_before = files_under(players);
  {
    BindMount first(players, d.install_dir / "saves");
    if (!first.mounted()) GTEST_SKIP() << first.error();
  }

  std::atomic<bool> done{false};
  std::thread toggling([&] {
    for (int i = 0; i < 1'000'000 && !done.load(); ++i) BindMount toggle(players, d.install_dir / "saves");
  });
  auto uninstalled = uninstall_files_task(d, false);
  done.store(true);
  toggling.join();

  ASSERT_TRUE(uninstalled) << uninstalled.error().text();
  EXPECT_EQ(files_under(players), players_before);
}

}  // namespace
}  // namespace playvane::engine
