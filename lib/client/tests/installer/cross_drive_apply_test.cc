// The apply where the game's folder is on another file system than the library's staging: behind a
// link, as a mount point, or under games/ mounted from another drive. Mounting needs the namespace
// of testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere they skip.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "drive_snapshot.h"
#include "installer_fixture.h"
#include "mount_check.h"
#include "playvane/client/apply_staged.h"
#include "playvane/client/verify.h"
#include "playvane/testing/tmpfs_mount.h"

namespace playvane::client {
namespace {

using fixture::as_snapshot;
using fixture::install_files;
using fixture::read_bytes;
using fixture::snapshot;
using fixture::TempDir;
using fixture::TestFile;
using fixture::write_bytes;
using playvane::testing::TmpfsMount;

const std::vector<TestFile> kV1 = {{"a.txt", "A1"}, {"keep.txt", "K"}, {"sub/dir/old.txt", "O"}, {"tool", "T"}};
// Replaces a.txt, drops sub/, re-flags tool, adds an executable in a new folder.
const std::vector<TestFile> kV2 = {
    {"a.txt", "A2 longer"}, {"keep.txt", "K"}, {"tool", "T", true}, {"new/b.txt", "B"}, {"bin/run", "R", true}};

enum class Drive {
  BehindALink,       // games/foo is a link to a folder on the other drive
  AtTheGameFolder,   // the other drive is mounted at games/foo
  AtGames,           // the other drive is mounted at games/
};

// A library in a temporary folder whose game "foo" has its folder on a tmpfs (its mount options
// `options`), as `drive` says.
class OtherDrive {
 public:
  explicit OtherDrive(Drive drive, const std::string& options = "size=64m") : drive_(drive) {
    const fs::path games = library() / "games";
    const fs::path at = drive == Drive::AtGames           ? games
                        : drive == Drive::AtTheGameFolder ? games / "foo"
                                                          : tmp_ / "drive2";
    fs::create_directories(at);
    at_ = at;
    mount_.emplace(at, options);
    if (!mount_->mounted()) return;
    if (drive == Drive::BehindALink) {
      fs::create_directories(tmp_ / "drive2/foo");
      fs::create_directories(games);
      fs::create_symlink(tmp_ / "drive2/foo", games / "foo");
    }
  }

  bool mounted() const { return mount_->mounted(); }
  const std::string& error() const { return mount_->error(); }
  fs::path library() const { return tmp_ / "library"; }
  fs::path root() const { return at_; }  // where the other drive is mounted

  void expect_installed(const GameDirs& dirs, const std::vector<TestFile>& build) const {
    EXPECT_EQ(snapshot(dirs.install_dir), as_snapshot(build));
    EXPECT_EQ(fs::is_symlink(dirs.install_dir), drive_ == Drive::BehindALink);
    EXPECT_EQ(read_bytes(dirs.state_dir / "manifest.json"),
              core::manifest_to_json(fixture::manifest_for("foo", "2", build)));
    EXPECT_FALSE(fs::exists(dirs.download_dir));
  }

 private:
  Drive drive_;
  TempDir tmp_;
  fs::path at_;
  std::optional<TmpfsMount> mount_;
};

class CrossDriveApply : public fixture::SnapshotUmaskTest {};

// The update and the first install reach the new build wherever the game's folder is: the staged
// files are copied onto its drive and renamed into place, with their executable bits, and nothing
// else is left in the folder.
TEST_F(CrossDriveApply, TheNewBuildIsInPlaceWhateverDriveTheGameFolderIsOn) {
  const struct {
    const char* name;
    Drive drive;
    bool installed;
  } cases[] = {
      {"an update through a link", Drive::BehindALink, true},
      {"a first install through a link", Drive::BehindALink, false},
      {"an update into a mounted game folder", Drive::AtTheGameFolder, true},
      {"a first install into a mounted game folder", Drive::AtTheGameFolder, false},
      {"an update under a mounted games/", Drive::AtGames, true},
      {"a first install under a mounted games/", Drive::AtGames, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OtherDrive drive(c.drive);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", c.installed ? &kV1 : nullptr, kV2);

    auto applied = apply_staged(dirs);

    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(*applied, "2");
    drive.expect_installed(dirs, kV2);
  }
}

// A launcher killed while it copied the staged files onto the game's drive left part of the copy
// and no change to the game; one killed during the renames left the game part old, part new, and
// part of the copy. The apply run again makes its copy anew, reaches the new build, and leaves
// nothing of either copy.
TEST_F(CrossDriveApply, AnApplyKilledDuringTheCopyOrTheRenamesIsFinishedByTheNextRun) {
  const struct {
    const char* name;
    bool renaming;  // killed during the renames, else during the copy
  } cases[] = {{"killed during the copy", false}, {"killed during the renames", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OtherDrive drive(Drive::BehindALink);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &kV1, kV2);
    const fs::path copy = game_drive_staging_dir(dirs);
    if (c.renaming) {
      // a.txt renamed into place and sub/ removed; bin/run and new/b.txt still in the copy.
      write_bytes(dirs.install_dir / "a.txt", "A2 longer");
      fs::remove_all(dirs.install_dir / "sub");
      install_files(copy, {{"bin/run", "R", true}, {"new/b.txt", "B"}});
    } else {
      install_files(copy, {{"a.txt", "A2 longer"}});
      write_bytes(copy / "bin/run", "cut sh");
    }

    auto applied = apply_staged(dirs);

    ASSERT_TRUE(applied) << applied.error().text();
    drive.expect_installed(dirs, kV2);
  }
}

// Many small files, to fill a drive by its pages or its inodes rather than by their sizes.
std::vector<TestFile> with_small_files(std::vector<TestFile> build, int count, std::size_t size) {
  for (int i = 0; i < count; ++i) build.push_back({"many/f" + std::to_string(i), std::string(size, 'm')});
  return build;
}

std::vector<TestFile> megabyte_files(char fill) {
  std::vector<TestFile> build;
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) build.push_back({name, std::string(1 << 20, fill)});
  return build;
}

void fill_to_the_last_byte(const fs::path& file) {
  const int filler = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(filler, 0);
  const std::string block(1 << 16, 'x');
  for (std::size_t size = block.size(); size > 0;) {
    if (::write(filler, block.data(), size) < 0) size /= 2;
  }
  ::close(filler);
}

// A game drive that cannot take the new build stops the apply before its first change, however it
// runs out: mounted read-only, full, out of pages for many small files whose sizes add up to
// little, out of inodes, or holding old files hard-linked elsewhere, which free nothing when
// replaced. The game stays as it was, byte for byte and mode for mode, with no hint of an apply
// begun (`before_changes` is never asked) and nothing of the copy left; the message names the
// drive. Once the drive takes the build, the staged build, still there, goes in.
TEST_F(CrossDriveApply, ADriveThatCannotTakeTheBuildRefusesItBeforeAnyChange) {
  enum class Short { ReadOnly, Filled, Pages, Inodes, HardLinks };
  const auto many_pages = with_small_files(kV2, 2000, 100);  // 200 KB by size, 8 MB in pages
  const auto many_files = with_small_files(kV2, 600, 1);
  const auto old_megabytes = megabyte_files('1');
  const auto new_megabytes = megabyte_files('2');
  const struct {
    const char* name;
    Drive drive;
    Short how;
    const char* options;
    const std::vector<TestFile>* from;
    const std::vector<TestFile>* to;
    const char* says;
  } cases[] = {
      {"a read-only drive behind a link", Drive::BehindALink, Short::ReadOnly, "size=64m", &kV1, &kV2,
       "Couldn't copy the update onto "},
      {"a read-only drive at the game folder", Drive::AtTheGameFolder, Short::ReadOnly, "size=64m", &kV1, &kV2,
       "Couldn't copy the update onto "},
      {"a full drive behind a link", Drive::BehindALink, Short::Filled, "size=64m", &kV1, &kV2, "Not enough room on "},
      {"a full drive at games/", Drive::AtGames, Short::Filled, "size=64m", &kV1, &kV2, "Not enough room on "},
      {"many small files onto 4 MiB", Drive::BehindALink, Short::Pages, "size=4m", &kV1, &many_pages,
       "Not enough room on "},
      {"600 files onto 300 inodes", Drive::BehindALink, Short::Inodes, "nr_inodes=300", &kV1, &many_files,
       "Not enough room on "},
      {"old files hard-linked elsewhere", Drive::BehindALink, Short::HardLinks, "size=6m", &old_megabytes,
       &new_megabytes, "Not enough room on "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OtherDrive drive(c.drive, c.options);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", c.from, *c.to);
    if (c.how == Short::ReadOnly) {
      ASSERT_EQ(::mount(nullptr, drive.root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    } else if (c.how == Short::Filled) {
      fill_to_the_last_byte(drive.root() / "filler");
    } else if (c.how == Short::HardLinks) {
      fs::create_directories(drive.root() / "backup");
      for (const auto& f : *c.from) fs::create_hard_link(dirs.install_dir / f.path, drive.root() / "backup" / f.path);
    }
    const auto before = snapshot(dirs.install_dir);
    bool asked = false;

    auto applied = fixture::apply_noting_changes(dirs, asked);

    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text().rfind(c.says + fs::canonical(drive.root()).string(), 0), 0u)
        << applied.error().text();
    EXPECT_FALSE(asked) << "the apply went ahead to its changes";
    EXPECT_EQ(snapshot(dirs.install_dir), before);
    EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));

    const char* room = c.how == Short::ReadOnly ? "" : "size=128m,nr_inodes=100000";
    ASSERT_EQ(::mount(nullptr, drive.root().c_str(), nullptr, MS_REMOUNT, room), 0) << std::strerror(errno);
    auto again = apply_staged(dirs);
    ASSERT_TRUE(again) << again.error().text();
    drive.expect_installed(dirs, *c.to);
  }
}

// The launcher's copy in the game's folder, as a killed apply leaves it, is not the game's: the
// listing of files the game did not install leaves it out.
TEST_F(CrossDriveApply, TheCopyOnTheGameDriveIsNotListedAsAFileOfThePlayer) {
  const OtherDrive drive(Drive::BehindALink);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &kV1, kV2);
  install_files(game_drive_staging_dir(dirs), {{"a.txt", "A2"}, {"bin/run", "R", true}});
  write_bytes(dirs.install_dir / "mine.txt", "the player's");

  auto extra = find_extra_files(dirs.install_dir, fixture::manifest_for("foo", "1", kV1).files);

  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(*extra, std::vector<std::string>{"mine.txt"});
}

// The player's own mount inside a game folder that is on another drive is still theirs: the mount
// checks measure against the game folder's real place, not the library's, by mount id and by
// mountinfo alike. The update that would write there stops before its first change, naming it.
TEST_F(CrossDriveApply, APlayersMountInsideTheGameFolderOnAnotherDriveIsStillRefused) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}, {"saves/default.sav", "the game's"}};
  const std::vector<TestFile> v2 = {{"a.txt", "A2"}, {"saves/default.sav", "the game's new"}};
  for (const Drive where : {Drive::BehindALink, Drive::AtTheGameFolder}) {
    for (const bool by_mountinfo : {false, true}) {
      SCOPED_TRACE(std::string(where == Drive::BehindALink ? "behind a link" : "a mounted game folder") +
                   (by_mountinfo ? ", by mountinfo" : ", by mount id"));
      const OtherDrive drive(where);
      if (!drive.mounted()) GTEST_SKIP() << drive.error();
      const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, v2);
      const fs::path players = drive.library().parent_path() / "players";
      write_bytes(players / "default.sav", "mine");
      playvane::testing::BindMount mount(players, dirs.install_dir / "saves");
      ASSERT_TRUE(mount.mounted()) << mount.error();
      const auto before = snapshot(dirs.install_dir);
      ignore_mount_ids_for_testing(by_mountinfo);

      auto applied = apply_staged(dirs);

      ignore_mount_ids_for_testing(false);
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().kind, ClientError::Kind::Mounted) << applied.error().text();
      EXPECT_EQ(applied.error().message, (dirs.install_dir / "saves").string());
      EXPECT_EQ(snapshot(dirs.install_dir), before);
      EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));
    }
  }
}

}  // namespace
}  // namespace playvane::client
