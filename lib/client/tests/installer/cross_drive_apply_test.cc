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

#include "cross_drive_move.h"
#include "installer_fixture.h"
#include "mount_check.h"
#include "playvane/client/apply_staged.h"
#include "playvane/testing/tmpfs_mount.h"

namespace playvane::client {
namespace {

using fixture::read_bytes;
using fixture::TempDir;
using fixture::TestFile;
using fixture::write_bytes;
using playvane::testing::TmpfsMount;

const std::vector<TestFile> kV1 = {{"a.txt", "A1"}, {"keep.txt", "K"}, {"sub/dir/old.txt", "O"}, {"tool", "T"}};
// Replaces a.txt, drops sub/, re-flags tool, adds an executable in a new folder.
const std::vector<TestFile> kV2 = {
    {"a.txt", "A2 longer"}, {"keep.txt", "K"}, {"tool", "T", true}, {"new/b.txt", "B"}, {"bin/run", "R", true}};

// Every entry under a folder (followed when it is a link): bytes and mode of files, and folders,
// so that a temporary left behind or a lost executable bit shows.
std::map<std::string, std::pair<std::string, mode_t>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::string, mode_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).native();
    out[rel] = e.is_regular_file() ? std::make_pair(read_bytes(e.path()), fixture::mode_of(e.path()))
                                   : std::make_pair(std::string("<folder>"), mode_t{0});
  }
  return out;
}

std::map<std::string, std::pair<std::string, mode_t>> as_snapshot(const std::vector<TestFile>& files) {
  std::map<std::string, std::pair<std::string, mode_t>> out;
  for (const auto& f : files) {
    out[f.path] = {f.content, f.executable ? 0755u : 0644u};
    for (fs::path up = fs::path(f.path).parent_path(); !up.empty(); up = up.parent_path()) {
      out[up.native()] = {"<folder>", 0};
    }
  }
  return out;
}

enum class Drive {
  BehindALink,       // games/foo is a link to a folder on the other drive
  AtTheGameFolder,   // the other drive is mounted at games/foo
  AtGames,           // the other drive is mounted at games/
};

// A library in a temporary folder whose game "foo" has its folder on a tmpfs, as `drive` says.
class OtherDrive {
 public:
  explicit OtherDrive(Drive drive) : drive_(drive) {
    const fs::path games = library() / "games";
    const fs::path at = drive == Drive::AtGames           ? games
                        : drive == Drive::AtTheGameFolder ? games / "foo"
                                                          : tmp_ / "drive2";
    fs::create_directories(at);
    at_ = at;
    mount_.emplace(at);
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

class CrossDriveApply : public ::testing::Test {
 protected:
  CrossDriveApply() : old_umask_(::umask(022)) {}
  ~CrossDriveApply() override { ::umask(old_umask_); }

  mode_t old_umask_;
};

// The update and the first install reach the new build wherever the game's folder is: each staged
// file is copied beside its place and renamed into it, with its executable bit, and nothing else is
// left in the folder.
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

// A kill during a copy leaves a temporary beside the file's place (its bytes cut short), or, after
// the rename, the file in place with its staged copy still there. The apply run again reaches the
// new build and leaves no temporary.
TEST_F(CrossDriveApply, AnApplyKilledDuringACopyIsFinishedByTheNextRun) {
  const struct {
    const char* name;
    bool renamed;  // killed after the rename, before the staged file went
  } cases[] = {{"killed before the rename", false}, {"killed after the rename", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OtherDrive drive(Drive::BehindALink);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &kV1, kV2);
    const fs::path staged = dirs.download_dir / "staging/bin/run";
    const fs::path place = dirs.install_dir / "bin/run";
    fs::create_directories(place.parent_path());
    if (c.renamed) {
      fs::copy_file(staged, place);
    } else {
      write_bytes(place.parent_path() / cross_drive_temporary("run"), "cut sh");
    }

    auto applied = apply_staged(dirs);

    ASSERT_TRUE(applied) << applied.error().text();
    drive.expect_installed(dirs, kV2);
  }
}

// A game drive that cannot take the new build, mounted read-only or without room for the copies,
// refuses the apply before its first change: the game stays as it was, with no hint of an apply
// begun (`before_changes` is never asked), and the staged build stays for the retry.
TEST_F(CrossDriveApply, ADriveThatCannotTakeTheBuildRefusesItBeforeAnyChange) {
  const struct {
    const char* name;
    Drive drive;
    bool read_only;  // else full
    ClientError::Kind kind;
  } cases[] = {
      {"a read-only drive behind a link", Drive::BehindALink, true, ClientError::Kind::Io},
      {"a read-only drive at the game folder", Drive::AtTheGameFolder, true, ClientError::Kind::Io},
      {"a full drive behind a link", Drive::BehindALink, false, ClientError::Kind::DiskSpace},
      {"a full drive at games/", Drive::AtGames, false, ClientError::Kind::DiskSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OtherDrive drive(c.drive);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    const GameDirs dirs = fixture::stage_update(drive.library(), "foo", &kV1, kV2);
    if (c.read_only) {
      ASSERT_EQ(::mount(nullptr, drive.root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    } else {
      // Filled to the last byte a file takes.
      const int filler = ::open((drive.root() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(filler, 0);
      const std::string block(1 << 16, 'x');
      for (std::size_t size = block.size(); size > 0;) {
        if (::write(filler, block.data(), size) < 0) size /= 2;
      }
      ::close(filler);
    }
    const auto before = snapshot(dirs.install_dir);
    bool asked = false;

    auto applied = apply_staged(dirs, [&]() -> Status<ClientError> {
      asked = true;
      return {};
    });

    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, c.kind) << applied.error().text();
    EXPECT_FALSE(asked) << "the apply went ahead to its changes";
    EXPECT_EQ(snapshot(dirs.install_dir), before);
    EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));
    if (c.read_only) {
      ASSERT_EQ(::mount(nullptr, drive.root().c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
    } else {
      fs::remove(drive.root() / "filler");
    }
    auto again = apply_staged(dirs);
    ASSERT_TRUE(again) << again.error().text();
    drive.expect_installed(dirs, kV2);
  }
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
