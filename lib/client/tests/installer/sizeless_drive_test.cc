// The installer on a drive that reports no size (statvfs: 0 blocks, 0 free), as fusefat and every
// FUSE daemon without a statfs operation do: a size it does not know is no full drive. The drive is
// our own FUSE daemon (playvane/testing/sizeless_drive.h), mounted only in the namespace of
// testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere they skip.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "drive_snapshot.h"
#include "installer_fixture.h"
#include "playvane/client/apply_staged.h"
#include "playvane/testing/sizeless_drive.h"
#include "service_fixture.h"

namespace playvane::client {
namespace {

using fixture::read_bytes;
using fixture::TempDir;
using fixture::TestFile;
using playvane::testing::SizelessDrive;

const std::vector<TestFile> kV1 = {{"a.txt", "A1"}, {"keep.txt", "K"}, {"sub/dir/old.txt", "O"}, {"tool", "T"}};
// Replaces a.txt, drops sub/, re-flags tool, adds an executable in a new folder.
const std::vector<TestFile> kV2 = {
    {"a.txt", "A2 longer"}, {"keep.txt", "K"}, {"tool", "T", true}, {"new/b.txt", "B"}, {"bin/run", "R", true}};

using fixture::as_snapshot;
using fixture::snapshot;

// Empty when `folder` is on a drive that reports no size; else what it reports.
std::string why_not_sizeless(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return "statvfs " + folder.string() + ": " + std::strerror(errno);
  if (st.f_blocks == 0 && st.f_bavail == 0 && st.f_files == 0) return {};
  return "the drive reports " + std::to_string(st.f_blocks) + " blocks, " + std::to_string(st.f_bavail) +
         " free, " + std::to_string(st.f_files) + " inodes";
}

// Each test of the apply and the download sets the umask the snapshots' modes assume.
class SizelessDriveTest : public fixture::SnapshotUmaskTest {};

// The drive itself: what statvfs tells of it, that files pass through to its backing folder, and
// that dropping it leaves neither a mount nor its daemon behind, even with a file still open on it
// (a test that failed half-way).
TEST(SizelessDrive, ReportsNoSizePassesFilesThroughAndLeavesNothingBehind) {
  TempDir tmp;
  const fs::path at = tmp / "drive";
  fs::create_directories(at);
  int held = -1;
  {
    const SizelessDrive drive(at);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    EXPECT_EQ(why_not_sizeless(at), "");
    fixture::write_bytes(at / "sub/file", "through");
    EXPECT_EQ(read_bytes(drive.backing_folder() / "sub/file"), "through");
    held = ::open((at / "sub/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
  }
  struct statfs st {};
  ASSERT_EQ(::statfs(at.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_NE(st.f_type, FUSE_SUPER_MAGIC) << "the drive is still mounted";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of the test is left (the daemon?)";
  char byte;
  EXPECT_EQ(::read(held, &byte, 1), -1) << "a file of the dropped drive still reads";
  ::close(held);
  EXPECT_EQ(read_bytes(tmp / "drive.backing/sub/file"), "through");
}

// An update, and a first install, of a game whose folder is on the sizeless drive: behind a link
// at games/<slug>, or under games/ on the drive. The new build goes in byte for byte and mode for
// mode, as onto any other drive.
TEST_F(SizelessDriveTest, AnApplyOntoTheDriveGoesIn) {
  const struct {
    const char* name;
    bool installed;
    bool games_on_the_drive;  // else the game folder is a link into the drive
  } cases[] = {
      {"an update through a link", true, false},
      {"a first install through a link", false, false},
      {"a first install under games/ on the drive", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path library = tmp / "library";
    const fs::path at = c.games_on_the_drive ? library / "games" : tmp / "drive";
    fs::create_directories(at);
    const SizelessDrive drive(at);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    ASSERT_EQ(why_not_sizeless(at), "");
    if (!c.games_on_the_drive) {
      fs::create_directories(at / "foo");
      fs::create_directories(library / "games");
      fs::create_symlink(at / "foo", library / "games/foo");
    }
    const GameDirs dirs = fixture::stage_update(library, "foo", c.installed ? &kV1 : nullptr, kV2);

    auto applied = apply_staged(dirs);

    EXPECT_TRUE(applied) << applied.error().text();
    if (!applied) continue;  // the other cases still tell their own story
    EXPECT_EQ(*applied, "2");
    EXPECT_EQ(snapshot(dirs.install_dir), as_snapshot(kV2));
    EXPECT_EQ(read_bytes(dirs.state_dir / "manifest.json"),
              core::manifest_to_json(fixture::manifest_for("foo", "2", kV2)));
    EXPECT_FALSE(fs::exists(dirs.download_dir));
  }
}

// A library wholly on the sizeless drive: the download's space check lets the build through, and
// the install, as the game job runs it, ends with the build in the game folder.
TEST_F(SizelessDriveTest, AnInstallIntoALibraryOnTheDriveIsNotRefusedForSpace) {
  const std::vector<TestFile> build = {
      {"bin/game", fixture::random_bytes(120000, 41), true},
      {"data/a.dat", fixture::random_bytes(90000, 42)},
  };
  playvane::testing::FakeService service;
  const auto client = fixture::client_for(service);
  const auto published = service.publish("demo", "1", fixture::specs(build), fixture::small_chunks());
  TempDir tmp;
  const fs::path at = tmp / "drive";
  fs::create_directories(at);
  const SizelessDrive drive(at);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  ASSERT_EQ(why_not_sizeless(at), "");
  const GameDirs dirs = *game_dirs(at / "library", "demo");

  auto installed = fixture::install_version(*client, dirs, published.manifest);

  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(snapshot(dirs.install_dir), as_snapshot(build));
  EXPECT_EQ(read_bytes(dirs.state_dir / "manifest.json"), core::manifest_to_json(published.manifest));
  EXPECT_FALSE(fs::exists(dirs.download_dir / "staging"));
}

}  // namespace
}  // namespace playvane::client
