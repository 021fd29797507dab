// The apply of a game whose drive the player unplugged: an ext4 image mounted at games/, at
// games/foo, or linked from games/foo, and unmounted once the update is staged; or an exFAT image
// there whose FUSE daemon died (a dead sshfs), its mount left answering ENOTCONN. Mounting needs the
// namespace of testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere they skip.
#include <optional>

#include <gtest/gtest.h>

#include "drive_snapshot.h"
#include "installer_fixture.h"
#include "playvane/client/apply_staged.h"
#include "playvane/testing/image_drive.h"

namespace playvane::client {
namespace {

using fixture::as_snapshot;
using fixture::read_bytes;
using fixture::snapshot;
using fixture::TempDir;
using fixture::TestFile;
using playvane::testing::ImageDrive;

std::string unplugged_text(const fs::path& game_folder) {
  return game_folder.string() +
         " isn't there. If the game is on a drive that isn't plugged in, plug it in and try again.";
}

// A folder's entries without the one mkfs.ext4 makes at the root of the drive.
fixture::Snapshot without_lost_found(fixture::Snapshot files) {
  std::erase_if(files, [](const auto& entry) { return entry.first.starts_with("lost+found"); });
  return files;
}

enum class Drive {
  AtGames,          // mounted at games/: unplugged, games/foo is missing
  AtTheGameFolder,  // mounted at games/foo: unplugged, games/foo is an empty folder
  BehindALink,      // the game moved to the drive, games/foo a link there: unplugged, a link to nothing
};

// What the update does to the installed files: one that rewrites every file brings them all from
// staging, as a repair does, and still must not go in without the drive.
enum class Update {
  KeepsSomeFiles,
  RewritesEveryFile,
};

// How the drive goes away.
enum class Away {
  Unplugged,     // an ext4 drive, unmounted
  DaemonKilled,  // an exFAT drive whose FUSE daemon died: the mount stays and answers ENOTCONN
};

struct UnpluggedCase {
  const char* name;
  Drive drive;
  Update update;
  Away away = Away::Unplugged;

  friend void PrintTo(const UnpluggedCase& c, std::ostream* os) { *os << c.name; }
};

class UnpluggedDrive : public fixture::SnapshotUmaskTest, public ::testing::WithParamInterface<UnpluggedCase> {
 protected:
  fs::path library() const { return tmp_.path() / "library"; }

  // Mounts the drive where the case puts it; false, with the reason in skip_reason, where this
  // process cannot mount.
  bool plug_in_drive(Drive drive, Away away) {
    const fs::path games = library() / "games";
    const fs::path at = drive == Drive::AtGames           ? games
                        : drive == Drive::AtTheGameFolder ? games / "foo"
                                                          : tmp_.path() / "drive2";
    fs::create_directories(at);
    fs::create_directories(games);
    drive_.emplace(at, away == Away::Unplugged ? ImageDrive::Format::Ext4 : ImageDrive::Format::Exfat, 32u << 20,
                   tmp_.path() / "drive.img");
    if (!drive_->mounted()) {
      skip_reason = drive_->error();
      return false;
    }
    if (drive == Drive::BehindALink) {
      fs::create_directories(at / "foo");
      fs::create_symlink(at / "foo", games / "foo");
    }
    return true;
  }

  void take_away(Away away) {
    if (away == Away::Unplugged) {
      drive_->unplug();
    } else {
      ASSERT_TRUE(drive_->kill_driver());
    }
  }

  std::string skip_reason;
  std::optional<ImageDrive> drive_;

 private:
  TempDir tmp_;
};

// An update that keeps some installed files, with the game's drive unplugged, would write only the
// changed file onto the library's drive and call build 2 installed: once the drive is back, build
// 1 runs under build 2's name. One that rewrites every file (the drive unplugged during its
// download, or before the next start finishes its apply) would put all of build 2 on the library's
// drive, where the drive hides it once plugged in again. The apply stops before it makes anything,
// naming the game's folder, and the staged build waits; with the drive back, it goes in onto the
// drive.
TEST_P(UnpluggedDrive, AnUpdateWaitsForTheDrive) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}, {"kept.bin", "K"}, {"tool", "T", true}};
  const std::vector<TestFile> v2 =
      GetParam().update == Update::KeepsSomeFiles
          ? std::vector<TestFile>{{"a.txt", "A2"}, {"kept.bin", "K"}, {"tool", "T", true}, {"new/b.txt", "B"}}
          : std::vector<TestFile>{{"a.txt", "A2"}, {"kept.bin", "K2"}, {"tool", "T2", true}, {"new/b.txt", "B"}};
  if (!plug_in_drive(GetParam().drive, GetParam().away)) GTEST_SKIP() << skip_reason;
  const GameDirs dirs = fixture::stage_update(library(), "foo", &v1, v2);
  const fs::path games = library() / "games";
  const auto staged_before = snapshot(dirs.download_dir);
  const std::string installed_manifest = read_bytes(dirs.state_dir / "manifest.json");
  take_away(GetParam().away);
  // A dead mount lists nothing, and nothing can be made on it.
  const bool games_listed = GetParam().away == Away::Unplugged;
  const auto games_before = games_listed ? snapshot(games) : fixture::Snapshot{};
  bool asked = false;

  auto applied = fixture::apply_noting_changes(dirs, asked);

  ASSERT_FALSE(applied) << "applied; the library's games folder now holds "
                        << ::testing::PrintToString(snapshot(games));
  EXPECT_EQ(applied.error().text(), unplugged_text(dirs.install_dir));
  EXPECT_FALSE(asked) << "the apply went ahead to its changes";
  if (games_listed) {
    EXPECT_EQ(snapshot(games), games_before) << "something was made on the library's drive";
  }
  EXPECT_EQ(snapshot(dirs.download_dir), staged_before);
  EXPECT_EQ(read_bytes(dirs.state_dir / "manifest.json"), installed_manifest);

  drive_->unplug();
  ASSERT_TRUE(drive_->plug_in()) << drive_->error();
  auto again = apply_staged(dirs);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "2");
  // exFAT keeps no modes: there, the bytes alone are compared.
  const auto comparable = [&](fixture::Snapshot files) {
    if (GetParam().away == Away::DaemonKilled) {
      for (auto& [path, entry] : files) entry.second = 0;
    }
    return files;
  };
  EXPECT_EQ(comparable(without_lost_found(snapshot(dirs.install_dir))), comparable(as_snapshot(v2)));
  EXPECT_EQ(read_bytes(dirs.state_dir / "manifest.json"),
            core::manifest_to_json(fixture::manifest_for("foo", "2", v2)));
  EXPECT_FALSE(fs::exists(dirs.download_dir));
  // It all went onto the drive.
  drive_->unplug();
  if (games_listed) {
    EXPECT_EQ(snapshot(games), games_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drives, UnpluggedDrive,
    ::testing::Values(UnpluggedCase{"MountedAtGames", Drive::AtGames, Update::KeepsSomeFiles},
                      UnpluggedCase{"MountedAtTheGameFolder", Drive::AtTheGameFolder, Update::KeepsSomeFiles},
                      UnpluggedCase{"LinkedFromTheGameFolder", Drive::BehindALink, Update::KeepsSomeFiles},
                      UnpluggedCase{"MountedAtGamesEveryFileRewritten", Drive::AtGames, Update::RewritesEveryFile},
                      UnpluggedCase{"MountedAtTheGameFolderEveryFileRewritten", Drive::AtTheGameFolder,
                                    Update::RewritesEveryFile},
                      UnpluggedCase{"LinkedFromTheGameFolderEveryFileRewritten", Drive::BehindALink,
                                    Update::RewritesEveryFile},
                      UnpluggedCase{"LinkedFromTheGameFolderDaemonDied", Drive::BehindALink, Update::KeepsSomeFiles,
                                    Away::DaemonKilled},
                      UnpluggedCase{"MountedAtTheGameFolderDaemonDied", Drive::AtTheGameFolder,
                                    Update::KeepsSomeFiles, Away::DaemonKilled},
                      UnpluggedCase{"MountedAtGamesEveryFileRewrittenDaemonDied", Drive::AtGames,
                                    Update::RewritesEveryFile, Away::DaemonKilled}),
    [](const ::testing::TestParamInfo<UnpluggedCase>& info) { return std::string(info.param.name); });

// A repair brings every file from staging: a game folder the player deleted is no unplugged drive,
// and is rebuilt whole. So is one the player emptied.
class GameFolderGone : public fixture::SnapshotUmaskTest {};

TEST_F(GameFolderGone, ARepairRebuildsAGameFolderThePlayerDeletedOrEmptied) {
  const std::vector<TestFile> build = {{"a.txt", "A"}, {"bin/tool", "T", true}};
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "emptied");
    TempDir tmp;
    const GameDirs dirs = fixture::stage_update(tmp.path(), "foo", &build, {});
    // The repair's staged build: every file of the installed build, rebuilt.
    StagedUpdate repair{fixture::manifest_for("foo", "2", build), {}, {}, {}};
    for (const auto& f : build) repair.build.push_back(f.path);
    fixture::install_files(dirs.download_dir / "staging", build);
    ASSERT_TRUE(write_staged(dirs.download_dir, repair));
    fs::remove_all(dirs.install_dir);
    if (!deleted) fs::create_directories(dirs.install_dir);

    auto applied = apply_staged(dirs);

    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(snapshot(dirs.install_dir), as_snapshot(build));
    EXPECT_FALSE(fs::exists(dirs.download_dir));
  }
}

}  // namespace
}  // namespace playvane::client
