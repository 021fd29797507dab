// The apply onto another drive on the file systems players' drives have: a tmpfs with few inodes,
// ext4 and exFAT images (exFAT through its FUSE driver, with 128 KiB clusters, no letter case and
// no ':' in names), each left with just the room a case needs. The game's folder is a link into
// the drive (games/foo -> <drive>/foo). Mounting needs the namespace of
// testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere they skip.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "drive_snapshot.h"
#include "installer_fixture.h"
#include "playvane/client/apply_staged.h"
#include "playvane/core/hash.h"
#include "playvane/testing/image_drive.h"
#include "playvane/testing/sizeless_drive.h"
#include "playvane/testing/tmpfs_mount.h"

namespace playvane::client {
namespace {

using fixture::as_snapshot;
using fixture::read_bytes;
using fixture::snapshot;
using fixture::TempDir;
using fixture::TestFile;
using playvane::testing::ImageDrive;
using playvane::testing::SizelessDrive;
using playvane::testing::TmpfsMount;

enum class Kind {
  Tmpfs,  // 1000 inodes: runs out of inodes first
  Ext4,   // 64 MiB, no blocks kept for root: runs out of blocks
  Exfat,  // 8 MiB of 128 KiB clusters: runs out of clusters
};

const char* name_of(Kind kind) {
  return kind == Kind::Tmpfs ? "tmpfs" : kind == Kind::Ext4 ? "ext4" : "exFAT";
}

// A library in a temporary folder whose game "foo" lives on another drive of `kind`, linked from
// games/foo, as a player who moved it there leaves it.
class GameDrive {
 public:
  explicit GameDrive(Kind kind) : kind_(kind) {
    fs::create_directories(root());
    if (kind == Kind::Tmpfs) {
      tmpfs_.emplace(root(), "size=64m,nr_inodes=1000");
    } else if (kind == Kind::Ext4) {
      image_.emplace(root(), ImageDrive::Format::Ext4, 64u << 20);
    } else {
      image_.emplace(root(), ImageDrive::Format::Exfat, 8u << 20);
    }
    if (!mounted()) return;
    fs::create_directories(root() / "foo");
    fs::create_directories(library() / "games");
    fs::create_symlink(root() / "foo", library() / "games/foo");
  }

  bool mounted() const { return tmpfs_ ? tmpfs_->mounted() : image_->mounted(); }
  const std::string& error() const { return tmpfs_ ? tmpfs_->error() : image_->error(); }
  fs::path library() const { return tmp_.path() / "library"; }
  fs::path root() const { return tmp_.path() / "drive2"; }

  // The room left in what runs out first: inodes on the tmpfs, blocks or clusters on the others.
  std::uint64_t free_units() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(root().c_str(), &st), 0) << std::strerror(errno);
    return kind_ == Kind::Tmpfs ? st.f_favail : st.f_bavail;
  }

  // Fills the drive with files of no use until exactly `units` are left.
  void leave_free(std::uint64_t units) const {
    ASSERT_GE(free_units(), units);
    const fs::path filler = root() / "filler";
    if (kind_ == Kind::Tmpfs) {
      fs::create_directories(filler);
      for (int i = 0; free_units() > units; ++i) {
        const int fd = ::open((filler / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
      }
    } else {
      struct statvfs st {};
      ASSERT_EQ(::statvfs(root().c_str(), &st), 0);
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      // Most of it at once, then a block at a time: the file's own bookkeeping may take some.
      const std::string block(st.f_frsize, 'f');
      for (std::uint64_t left = free_units(); left > units + 16; --left) {
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size())) << std::strerror(errno);
      }
      ::fsync(fd);
      while (free_units() > units) {
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size())) << std::strerror(errno);
        ::fsync(fd);
      }
      ::close(fd);
    }
    ASSERT_EQ(free_units(), units) << "the filler took more than was asked";
  }

  // Gives the room back.
  void empty_filler() const { fs::remove_all(root() / "filler"); }

  // The player unplugs the drive (an ext4 or exFAT one), and plugs it in again with all it held.
  void unplug() { image_->unplug(); }
  bool plug_in() { return image_->plug_in(); }

  // The game folder holds `build`, and its mode for each file where the drive keeps modes (exFAT
  // shows every file as 0777); the apply left nothing else.
  void expect_installed(const GameDirs& dirs, const std::vector<TestFile>& build) const {
    auto want = as_snapshot(build);
    auto have = snapshot(dirs.install_dir);
    if (kind_ == Kind::Exfat) {
      for (auto* files : {&want, &have}) {
        for (auto& [path, file] : *files) file.second = 0;
      }
    }
    EXPECT_EQ(have, want);
    EXPECT_EQ(read_bytes(dirs.state_dir / "manifest.json"),
              core::manifest_to_json(fixture::manifest_for("foo", "2", build)));
    EXPECT_FALSE(fs::exists(dirs.download_dir));
  }

  // The drive as the messages name it.
  std::string named() const { return fs::canonical(root()).string(); }

 private:
  Kind kind_;
  TempDir tmp_;
  std::optional<TmpfsMount> tmpfs_;
  std::optional<ImageDrive> image_;
};

class GameDriveStaging : public fixture::SnapshotUmaskTest {};

// An apply that either put `build` in whole, or stopped before its first change: `before_changes`
// never asked, the game's folder as `before`, the staged build kept, and the message naming the
// drive's lack of room.
void expect_whole_or_untouched(const GameDrive& drive, const GameDirs& dirs,
                               const Result<std::optional<std::string>, ClientError>& applied, bool asked,
                               const fixture::Snapshot& before, const std::vector<TestFile>& build) {
  if (applied) {
    drive.expect_installed(dirs, build);
    return;
  }
  EXPECT_FALSE(asked) << "stopped after its changes began: " << applied.error().text();
  EXPECT_EQ(snapshot(dirs.install_dir), before) << "the game's folder changed";
  EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));
  EXPECT_EQ(applied.error().text().rfind("Not enough room on " + drive.named(), 0), 0u) << applied.error().text();
}

// The copy is whole and flushed before the first change, but the new build's folders are made in
// the game's folder only during the renames, each taking an inode (tmpfs, ext4) or a cluster
// (exFAT) beyond what the copy took. On a drive with room for just the copy, the update goes in
// whole or is refused before any change, and never stops half-way with the game half old, half new.
TEST_F(GameDriveStaging, ADriveWithRoomForJustTheCopyTakesTheBuildWholeOrNotAtAll) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}, {"tool", "T", true}};
  const std::vector<TestFile> v2 = {{"a.txt", "A2"}, {"tool", "T", true}, {"n1/x", "X"}, {"n2/y", "Y"}};
  for (const Kind kind : {Kind::Tmpfs, Kind::Ext4, Kind::Exfat}) {
    SCOPED_TRACE(name_of(kind));
    const GameDrive drive(kind);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, v2);
    // The room the copy takes: measured at the point the apply would begin its changes, where it
    // is stopped this time; the copy goes with the stop.
    const std::uint64_t free = drive.free_units();
    std::uint64_t copy = 0;
    auto measured = apply_staged(dirs, [&]() -> Status<ClientError> {
      copy = free - drive.free_units();
      return fail(ClientError::user_message("measured"));
    });
    ASSERT_FALSE(measured);
    ASSERT_EQ(measured.error().text(), "measured");
    ASSERT_EQ(drive.free_units(), free) << "the stopped apply left some of its copy";
    drive.leave_free(copy);
    const auto before = snapshot(dirs.install_dir);
    bool asked = false;

    auto applied = fixture::apply_noting_changes(dirs, asked);

    expect_whole_or_untouched(drive, dirs, applied, asked, before, v2);
    drive.empty_filler();
    auto again = apply_staged(dirs);
    ASSERT_TRUE(again) << again.error().text();
    drive.expect_installed(dirs, v2);
  }
}

// An update that brings no new bytes (it only removes files, or only changes executable bits)
// takes no room on the game's drive, and goes in onto a full one: removing files is how a full
// drive gets room back. A drive mounted read-only still refuses it before any change.
TEST_F(GameDriveStaging, AnUpdateThatBringsNoBytesGoesInOntoAFullDrive) {
  const std::vector<TestFile> v1 = {{"a.txt", "A"}, {"tool", "T"}, {"old/o.txt", "O"}};
  const std::vector<TestFile> removes = {{"a.txt", "A"}, {"tool", "T"}};
  const std::vector<TestFile> flags = {{"a.txt", "A"}, {"tool", "T", true}, {"old/o.txt", "O"}};
  const struct {
    const char* name;
    Kind kind;
    const std::vector<TestFile>* to;
    bool read_only;
  } cases[] = {
      {"removals onto a tmpfs out of inodes", Kind::Tmpfs, &removes, false},
      {"executable bits onto a tmpfs out of inodes", Kind::Tmpfs, &flags, false},
      {"removals onto a full ext4", Kind::Ext4, &removes, false},
      {"executable bits onto a full ext4", Kind::Ext4, &flags, false},
      {"removals onto a full exFAT", Kind::Exfat, &removes, false},
      {"removals onto a read-only drive", Kind::Tmpfs, &removes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GameDrive drive(c.kind);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, *c.to);
    if (c.read_only) {
      ASSERT_EQ(::mount(nullptr, drive.root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    } else {
      drive.leave_free(0);
    }
    const auto before = snapshot(dirs.install_dir);
    bool asked = false;

    auto applied = fixture::apply_noting_changes(dirs, asked);

    if (!c.read_only) {
      EXPECT_TRUE(applied) << applied.error().text();
      if (applied) drive.expect_installed(dirs, *c.to);
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text().rfind("Couldn't copy the update onto " + drive.named(), 0), 0u)
        << applied.error().text();
    EXPECT_FALSE(asked) << "the apply went ahead to its changes";
    EXPECT_EQ(snapshot(dirs.install_dir), before);
    EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));
  }
}

// A launcher killed during the renames left the game half new, and the next start finishes the
// apply. Copying the staged build anew there, also the files already in place, would need more
// room than the first run took where the new files are larger than the old ones: on a drive that
// held the first copy, the game must not stay half-new, and unplayable, for want of room for files
// that are already there. The run finishes from the copy the first one left. (The kill is the before_changes call stopping the apply after one rename
// of its own, the copy then put back as a kill leaves it.)
TEST_F(GameDriveStaging, AnApplyFinishedAfterAKillDuringTheRenamesNeedsNoMoreRoomThanTheFirstRun) {
  const std::vector<TestFile> v1 = {{"a.bin", std::string(1 << 20, '1')}};
  const std::vector<TestFile> v2 = {{"a.bin", std::string(3 << 19, '2')}, {"b.bin", std::string(1 << 19, '2')}};
  TempDir tmp;
  const fs::path drive2 = tmp.path() / "drive2";
  fs::create_directories(drive2);
  // 800 pages: the old build (256) beside the copy of the new one (512).
  TmpfsMount mount(drive2, "size=3200k");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();
  fs::create_directories(drive2 / "foo");
  fs::create_directories(tmp.path() / "library/games");
  fs::create_symlink(drive2 / "foo", tmp.path() / "library/games/foo");
  const GameDirs dirs = fixture::stage_update(tmp.path() / "library", "foo", &v1, v2);
  const fs::path left = drive2 / "left by the kill";
  auto killed = apply_staged(dirs, [&]() -> Status<ClientError> {
    fs::rename(game_drive_staging_dir(dirs) / "files/a.bin", dirs.install_dir / "a.bin");
    // What a kill leaves: the copy as it is, out of reach of the clean-up of a failed apply.
    fs::rename(game_drive_staging_dir(dirs), left);
    return fail(ClientError::user_message("killed"));
  });
  fs::rename(left, game_drive_staging_dir(dirs));
  ASSERT_FALSE(killed);
  ASSERT_EQ(killed.error().text(), "killed") << "the first copy did not fit";
  ASSERT_EQ(read_bytes(dirs.install_dir / "a.bin"), v2[0].content);

  auto finished = apply_staged(dirs);

  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(snapshot(dirs.install_dir), as_snapshot(v2));
}

// On a drive that ignores case, a new file whose name differs only in case from a file the update
// keeps is the same name there: its rename replaces the kept file, and the game holds a build that
// is not the manifest's. A manifest refuses two names that differ only in ASCII case, but exFAT
// folds case beyond ASCII too (Ä.txt and ä.txt are one name there). The copy's exclusive create
// meets only two names that are both copied; a new name that meets a kept file must be refused
// before any change as those are.
TEST_F(GameDriveStaging, ANewNameThatDiffersOnlyInCaseFromAKeptFileIsRefusedBeforeAnyChange) {
  const std::vector<TestFile> v1 = {{"\xc3\x84rger.txt", "the game's notes"}, {"a.txt", "A1"}};
  const std::vector<TestFile> v2 = {
      {"\xc3\x84rger.txt", "the game's notes"}, {"a.txt", "A2"}, {"\xc3\xa4rger.txt", "other"}};
  ASSERT_TRUE(core::validate_manifest(fixture::manifest_for("foo", "2", v2))) << "no manifest holds these names";
  const GameDrive drive(Kind::Exfat);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, v2);
  const auto before = snapshot(dirs.install_dir);
  bool asked = false;

  auto applied = fixture::apply_noting_changes(dirs, asked);

  ASSERT_FALSE(applied) << "applied; the game's folder now holds "
                        << ::testing::PrintToString(snapshot(dirs.install_dir));
  EXPECT_EQ(applied.error().text().rfind("Couldn't copy the update onto " + drive.named(), 0), 0u)
      << applied.error().text();
  EXPECT_FALSE(asked) << "the apply went ahead to its changes";
  EXPECT_EQ(snapshot(dirs.install_dir), before);
}

// What the game's drive cannot hold stops the copy, before any change, on the file systems players
// use: the game's folder stays as it was, the staged build stays, and the message names the drive
// and the cause. Names that differ only in case meet as one on exFAT (beyond ASCII too, where a
// manifest allows them), which also refuses '?', '*' and '"' in a name; a build of many small files
// takes a cluster each there.
TEST_F(GameDriveStaging, WhatTheDriveCannotHoldStopsTheCopyBeforeAnyChange) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}, {"README.txt", "notes"}};
  const auto with = [&](std::vector<TestFile> extra) {
    std::vector<TestFile> build = {{"a.txt", "A2"}};
    build.insert(build.end(), extra.begin(), extra.end());
    return build;
  };
  std::vector<TestFile> many;
  for (int i = 0; i < 60; ++i) many.push_back({"many/f" + std::to_string(i), "m"});
  const struct {
    const char* name;
    Kind kind;
    std::vector<TestFile> to;
    bool nearly_full;
    const char* says;
  } cases[] = {
      {"two new names that differ only in case on exFAT", Kind::Exfat,
       with({{"notes/\xc3\x84rger.txt", "1"}, {"notes/\xc3\xa4rger.txt", "2"}}), false,
       "Couldn't copy the update onto %: "},
      {"a '?' in a folder's name on exFAT", Kind::Exfat, with({{"what?/x", "X"}}), false,
       "Couldn't copy the update onto %: "},
      {"a '*' in a name on exFAT", Kind::Exfat, with({{"star*", "S"}}), false, "Couldn't copy the update onto %: "},
      {"a '\"' in a name on exFAT", Kind::Exfat, with({{"say\"", "S"}}), false, "Couldn't copy the update onto %: "},
      {"a '|' in a name on exFAT", Kind::Exfat, with({{"a|b", "S"}}), false, "Couldn't copy the update onto %: "},
      {"60 one-byte files onto a nearly full exFAT", Kind::Exfat, with(many), true, "Not enough room on %"},
      {"60 one-kilobyte files onto a nearly full ext4", Kind::Ext4, with(many), true, "Not enough room on %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GameDrive drive(c.kind);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, c.to);
    if (c.nearly_full) drive.leave_free(40);
    const auto before = snapshot(dirs.install_dir);
    bool asked = false;

    auto applied = fixture::apply_noting_changes(dirs, asked);

    ASSERT_FALSE(applied) << "applied; the game's folder now holds "
                          << ::testing::PrintToString(snapshot(dirs.install_dir));
    std::string says = c.says;
    for (std::size_t at; (at = says.find('%')) != std::string::npos;) says.replace(at, 1, drive.named());
    EXPECT_EQ(applied.error().text().rfind(says, 0), 0u) << applied.error().text();
    EXPECT_FALSE(asked) << "the apply went ahead to its changes";
    EXPECT_EQ(snapshot(dirs.install_dir), before);
    EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));
  }
}

// A drive without room for the copy: the message tells the player how much to free, the room the
// update needs there (each file and folder in whole clusters, rounded up) against the room free
// once the failed copy is gone (rounded down). A drive that reports no size gives no free figure;
// a drive whose bytes would hold the copy but whose inodes ran out gives its own reason, as figures
// saying the update fits would only puzzle. The game is left as it was.
TEST_F(GameDriveStaging, NotEnoughRoomSaysHowMuchTheUpdateNeedsAndHowMuchIsFree) {
  // Every file rewritten: the copy needs 32 MiB where the old build leaves 16 MiB of 48 MiB free.
  std::vector<TestFile> v1, v2;
  for (int i = 0; i < 8; ++i) {
    const std::string path = "data/" + std::to_string(i) + ".pak";
    v1.push_back({path, std::string(4 << 20, static_cast<char>('a' + i))});
    v2.push_back({path, std::string(4 << 20, static_cast<char>('A' + i))});
  }
  const std::vector<TestFile> small_v1 = {{"a.txt", "A1"}};
  std::vector<TestFile> small_v2 = {{"a.txt", "A2"}};
  for (int i = 0; i < 40; ++i) small_v2.push_back({"many/f" + std::to_string(i), "m"});
  // 10.4 MB where 10.2 MB is free: both figures are "10 MB" rounded down, and the player would
  // read of an update that fits.
  const std::vector<TestFile> one_v1 = {{"data/0.pak", std::string(1 << 20, 'a')}};
  const std::vector<TestFile> one_v2 = {{"data/0.pak", std::string(10400000, 'A')}};
  const struct {
    const char* name;
    const char* tmpfs;
    bool sizeless;  // the game's drive is a FUSE drive that reports no size, kept on that tmpfs
    const std::vector<TestFile>* from;
    const std::vector<TestFile>* to;
    const char* says;  // after "Not enough room on <drive>"
  } cases[] = {
      {"a big update onto a nearly full drive", "size=48m", false, &v1, &v2,
       ": this update needs 34 MB there and 16 MB is free."},
      {"small files onto a drive out of inodes", "size=48m,nr_inodes=20", false, &small_v1, &small_v2,
       " (No space left on device). Free some space there and try again."},
      {"a big update onto a drive that reports no size", "size=48m", true, &v1, &v2,
       ": this update needs 34 MB there."},
      // 2,747 pages: 256 for the old build, 2,491 (10,203,136 bytes) free; the copy needs 2,544
      // (10,420,224 bytes: the file, its folders and staged.hash).
      {"an update a little bigger than the room free", "size=11251712", false, &one_v1, &one_v2,
       ": this update needs 11 MB there and 10 MB is free."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path mounted = tmp.path() / "drive2";
    fs::create_directories(mounted);
    TmpfsMount tmpfs(mounted, c.tmpfs);
    if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
    const fs::path root = c.sizeless ? mounted / "sizeless" : mounted;
    std::optional<SizelessDrive> sizeless;
    if (c.sizeless) {
      fs::create_directories(root);
      sizeless.emplace(root);
      if (!sizeless->mounted()) GTEST_SKIP() << sizeless->error();
    }
    fs::create_directories(root / "foo");
    fs::create_directories(tmp.path() / "library/games");
    fs::create_symlink(root / "foo", tmp.path() / "library/games/foo");
    const GameDirs dirs = fixture::stage_update(tmp.path() / "library", "foo", c.from, *c.to);
    const auto before = snapshot(dirs.install_dir);
    bool asked = false;

    auto applied = fixture::apply_noting_changes(dirs, asked);

    ASSERT_FALSE(applied) << "applied onto a drive without room for the copy";
    EXPECT_EQ(applied.error().text(), "Not enough room on " + fs::canonical(root).string() + c.says);
    EXPECT_FALSE(asked) << "the apply went ahead to its changes";
    // Compared whole but not printed: 32 MiB of bytes would bury the report.
    EXPECT_TRUE(snapshot(dirs.install_dir) == before) << "the game's folder changed";
    EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));
  }
}

// The folders the copy makes take clusters too: on exFAT with 128 KiB clusters, 12 small files in
// 12 new folders and a rewritten one take 28 clusters (13 files, 12 folders, the copy's own two
// folders and staged.hash), not the 13 of the files alone. Told 1.7 MB, the player freed that much
// and the update still did not fit; told what it takes, the update goes in with that room.
TEST_F(GameDriveStaging, TheRoomNeededCountsTheFoldersTheCopyMakes) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}};
  std::vector<TestFile> v2 = {{"a.txt", "A2"}};
  for (int i = 0; i < 12; ++i) v2.push_back({"new" + std::to_string(i) + "/f.txt", "F"});
  GameDrive drive(Kind::Exfat);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, v2);
  drive.leave_free(21);  // 2.75 MB
  const auto before = snapshot(dirs.install_dir);
  bool asked = false;

  auto applied = fixture::apply_noting_changes(dirs, asked);

  ASSERT_FALSE(applied) << "applied onto a drive without room for the copy";
  EXPECT_EQ(applied.error().text(),
            "Not enough room on " + drive.named() + ": this update needs 3.7 MB there and 2.7 MB is free.");
  EXPECT_FALSE(asked) << "the apply went ahead to its changes";
  EXPECT_EQ(snapshot(dirs.install_dir), before);

  drive.empty_filler();
  drive.leave_free(28);  // 3.67 MB, what the message asked for
  auto again = apply_staged(dirs);
  ASSERT_TRUE(again) << again.error().text();
  drive.expect_installed(dirs, v2);
}

// The drive the game was moved to is unplugged: games/foo is a link to nothing. That is no game
// to install afresh: the apply stops before any change, saying where the game's folder should be,
// and the staged build waits for the drive.
TEST_F(GameDriveStaging, AGameFolderLinkedToAnUnpluggedDriveStopsTheApply) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}};
  const std::vector<TestFile> v2 = {{"a.txt", "A2"}, {"new/b.txt", "B"}};
  TempDir tmp;
  const fs::path unplugged = tmp.path() / "media/usb";
  fs::create_directories(unplugged);
  GameDirs dirs = fixture::stage_update(tmp.path() / "library", "foo", &v1, v2);
  fs::rename(dirs.install_dir, tmp.path() / "moved");
  fs::create_symlink(unplugged / "foo", dirs.install_dir);
  bool asked = false;

  auto applied = fixture::apply_noting_changes(dirs, asked);

  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), dirs.install_dir.string() +
                                        " isn't there. If the game is on a drive that isn't plugged in, plug it in "
                                        "and try again.");
  EXPECT_FALSE(asked);
  EXPECT_TRUE(fs::is_symlink(dirs.install_dir));
  EXPECT_FALSE(fs::exists(unplugged / "foo"));
  EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));
}

// The drive mounted at games/foo is unplugged: what is left is the empty folder it was mounted on,
// on the library's drive. An update there would put only the files it changes into that folder,
// the build it keeps being on the drive, and call the new build installed: when the drive is back,
// mounted over that folder, the game is the old build under the new build's name. The apply stops
// before any change instead, the staged build waiting for the drive.
TEST_F(GameDriveStaging, AGameFolderLeftEmptyByAnUnpluggedDriveStopsTheApply) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}, {"kept.bin", "K"}, {"tool", "T", true}};
  const std::vector<TestFile> v2 = {{"a.txt", "A2"}, {"kept.bin", "K"}, {"tool", "T", true}};
  TempDir tmp;
  const fs::path game = tmp.path() / "library/games/foo";
  fs::create_directories(game);
  std::optional<TmpfsMount> drive(std::in_place, game);
  if (!drive->mounted()) GTEST_SKIP() << drive->error();
  const GameDirs dirs = fixture::stage_update(tmp.path() / "library", "foo", &v1, v2);
  drive.reset();  // unplugged
  bool asked = false;

  auto applied = fixture::apply_noting_changes(dirs, asked);

  ASSERT_FALSE(applied) << "applied; the game's folder now holds " << ::testing::PrintToString(snapshot(game));
  EXPECT_EQ(applied.error().text(),
            game.string() + " isn't there. If the game is on a drive that isn't plugged in, plug it in and try again.");
  EXPECT_FALSE(asked);
  EXPECT_TRUE(fs::is_empty(game));
  EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));
}

// A staged file that cannot be copied from the library's own drive stops the copy before any
// change, and the message names that file where it is, in the library's staging folder: not a path
// on the game's drive, whose player would go looking for a fault there. (The staged file is a
// named pipe here: a mount over it, which would fail every read, is refused before the copy as a
// mount in staging.)
TEST_F(GameDriveStaging, AStagedFileThatCannotBeReadIsNamedWhereItIs) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}};
  const std::vector<TestFile> v2 = {{"a.txt", "A2"}};
  const GameDrive drive(Kind::Tmpfs);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, v2);
  const fs::path unreadable = dirs.download_dir / "staging/a.txt";
  fs::remove(unreadable);
  ASSERT_EQ(::mkfifo(unreadable.c_str(), 0644), 0) << std::strerror(errno);
  const auto before = snapshot(dirs.install_dir);

  auto applied = apply_staged(dirs);

  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(),
            "Couldn't copy the update onto " + drive.named() + ": " + unreadable.string() + ": Invalid argument");
  EXPECT_EQ(snapshot(dirs.install_dir), before);
}

// An apply onto the game's drive is known from the library's drive alone: the mark in the game's
// state folder is there from before the copy's first file, or before the first change of an update
// that copies nothing (it only removes files or changes executable bits), until the apply is done
// or stopped before its changes. A mark found there (an apply killed during its changes, whose
// record asks for it to be finished on that drive) stays when the run again stops before its own.
TEST_F(GameDriveStaging, TheLibrarysDriveKnowsOfAnApplyOntoTheGamesDrive) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}, {"old/o.txt", "O"}};
  const std::vector<TestFile> copies = {{"a.txt", "A2"}, {"old/o.txt", "O"}, {"new/b.txt", "B"}};
  const std::vector<TestFile> removes = {{"a.txt", "A1"}};
  const std::vector<TestFile> flags = {{"a.txt", "A1", true}, {"old/o.txt", "O"}};
  const struct {
    const char* name;
    const std::vector<TestFile>* to;
    bool stopped;       // before_changes refuses
    bool marked_before; // the mark of an earlier apply is there
  } cases[] = {
      {"a copy that went in", &copies, false, false},
      {"a copy stopped before its changes", &copies, true, false},
      {"removals that went in", &removes, false, false},
      {"removals stopped before their changes", &removes, true, false},
      {"executable bits that went in", &flags, false, false},
      {"executable bits stopped before their changes", &flags, true, false},
      {"removals run again after a kill, stopped", &removes, true, true},
      {"a copy run again after a kill, stopped", &copies, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GameDrive drive(Kind::Tmpfs);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, *c.to);
    if (c.marked_before) fixture::write_bytes(game_drive_copy_mark(dirs), "");
    bool marked_at_changes = false;

    auto applied = apply_staged(dirs, [&]() -> Status<ClientError> {
      marked_at_changes = fs::exists(game_drive_copy_mark(dirs));
      if (c.stopped) return fail(ClientError::user_message("stopped"));
      return {};
    });

    EXPECT_EQ(applied.ok(), !c.stopped);
    EXPECT_TRUE(marked_at_changes);
    EXPECT_FALSE(fs::exists(game_drive_staging_dir(dirs)));
    EXPECT_EQ(fs::exists(game_drive_copy_mark(dirs)), c.marked_before) << "the mark outlived the apply, or went early";
  }
}

// What a launcher killed while copying left, as the game's next job finds it: a part-made copy
// goes with its mark, a whole copy of the build staged now stays for the apply to take as it is, and
// a copy the library's drive holds no mark of is not looked for at all (the game's drive may not
// answer). A job of the game while its drive is unplugged sees no copy, as it sees no game: the
// mark stays for the job after the drive is back, which deletes the copy.
TEST_F(GameDriveStaging, TheNextJobDeletesOnlyAMarkedCopyOfNoUse) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}};
  const std::vector<TestFile> v2 = {{"a.txt", "A2"}};
  const struct {
    const char* name;
    bool marked;
    bool whole;      // staged.hash names the staged.json waiting now
    bool unplugged;  // the drive (ext4) is unplugged for the first job, then plugged in for a second
    bool stays;
  } cases[] = {
      {"a part-made copy", true, false, false, false},
      {"a whole copy of the staged build", true, true, false, true},
      {"a copy without a mark", false, false, false, true},
      {"a part-made copy on a drive unplugged for a job", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameDrive drive(c.unplugged ? Kind::Ext4 : Kind::Tmpfs);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, v2);
    fixture::install_files(game_drive_staging_dir(dirs) / "files", {{"a.txt", "A"}});
    if (c.whole) {
      fixture::write_bytes(game_drive_staging_dir(dirs) / "staged.hash",
                           core::blake3_hex(read_bytes(dirs.download_dir / "staged.json")));
    }
    if (c.marked) fixture::write_bytes(game_drive_copy_mark(dirs), "");
    if (c.unplugged) {
      drive.unplug();
      discard_unfinished_copy(dirs);
      EXPECT_TRUE(fs::exists(game_drive_copy_mark(dirs))) << "the mark went while its copy was out of sight";
      ASSERT_TRUE(drive.plug_in()) << drive.error();
    }

    discard_unfinished_copy(dirs);

    EXPECT_EQ(fs::exists(game_drive_staging_dir(dirs)), c.stays);
    EXPECT_EQ(fs::exists(game_drive_copy_mark(dirs)), c.marked && c.stays);
    EXPECT_EQ(read_bytes(dirs.install_dir / "a.txt"), "A1");
  }
}

// A copy's staged.hash that the game's drive fails to read (a drive pulled between the open and
// the read gives EIO) is that drive's error, as a value: the apply stops before any change, and the
// next job keeps the copy and its mark for when the drive reads again. Here the file is a link to
// /proc/self/mem, which opens, and whose first read (at address 0, never mapped) fails with EIO.
TEST_F(GameDriveStaging, AStagedHashTheDriveFailsToReadIsAnErrorAndKeepsTheCopy) {
  const std::vector<TestFile> v1 = {{"a.txt", "A1"}};
  const std::vector<TestFile> v2 = {{"a.txt", "A2"}};
  const GameDrive drive(Kind::Tmpfs);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &v1, v2);
  fixture::install_files(game_drive_staging_dir(dirs) / "files", {{"a.txt", "A2"}});
  const fs::path hash = game_drive_staging_dir(dirs) / "staged.hash";
  fs::create_symlink("/proc/self/mem", hash);
  fixture::write_bytes(game_drive_copy_mark(dirs), "");

  auto applied = apply_staged(dirs);

  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().text().find(hash.string()), std::string::npos) << applied.error().text();
  EXPECT_NE(applied.error().text().find("Input/output error"), std::string::npos) << applied.error().text();
  EXPECT_EQ(read_bytes(dirs.install_dir / "a.txt"), "A1");
  EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));

  discard_unfinished_copy(dirs);

  EXPECT_EQ(read_bytes(game_drive_staging_dir(dirs) / "files/a.txt"), "A2");
  EXPECT_TRUE(fs::exists(game_drive_copy_mark(dirs)));
}

}  // namespace
}  // namespace playvane::client
