// The apply's flush through bindfs with more of the options players mount with than the pulled
// drive table tries: times shown from elsewhere, modes and owners shown or passed otherwise. The
// flush sets one game file's times through the layer; nothing a player sees of any kept file on
// the drive below (mode, owner, modification time, bytes) may change. Mounting needs the namespace
// of testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere they skip.
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "playvane/client/apply_staged.h"
#include "playvane/testing/image_drive.h"

namespace playvane::client {
namespace {

using fixture::read_bytes;
using fixture::TempDir;
using fixture::TestFile;
using playvane::testing::ImageDrive;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

// bindfs showing `below` at `target` with `options`, for as long as this lives.
class Bindfs {
 public:
  Bindfs(const fs::path& below, const fs::path& target, const std::string& options) : target_(target) {
    int code = -1;
    said_ = playvane::testing::run_command("bindfs " + options + " " + playvane::testing::shell_quote(below.string()) +
                                               " " + playvane::testing::shell_quote(target.string()) + " 2>&1",
                                           code);
    mounted_ = code == 0;
  }
  ~Bindfs() {
    if (mounted_ && ::umount2(target_.c_str(), 0) != 0) ::umount2(target_.c_str(), MNT_DETACH);
  }
  Bindfs(const Bindfs&) = delete;
  Bindfs& operator=(const Bindfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& said() const { return said_; }

 private:
  fs::path target_;
  std::string said_;
  bool mounted_ = false;
};

std::string seen_below(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return "gone";
  std::ostringstream out;
  out << "mode 0" << std::oct << (st.st_mode & 07777) << std::dec << ", owner " << st.st_uid << ":" << st.st_gid
      << ", mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << ", bytes "
      << core::blake3_hex(read_bytes(file));
  return out.str();
}

TEST(BindfsFlush, TheFlushChangesNothingThePlayerSees) {
  const char* const layers[] = {
      "--ctime-from-mtime",
      "--perms=0644:a+X",
      "--chmod-allow-x",
      "--chown-ignore --chgrp-ignore",
      "--mirror=root",
      "--xattr-none",
      "--realistic-permissions",
      "--multithreaded",
      "--map=root/nobody:@root/@nogroup --perms=a+w --chmod-ignore",
  };
  std::vector<TestFile> v1 = {{"game.bin", random_bytes(4000, 1)}};
  for (int i = 0; i < 30; ++i) v1.push_back({"data/f" + std::to_string(i), random_bytes(200 + i, 1000 + i)});
  v1[3].executable = true;
  const std::vector<TestFile> kept(v1.begin(), v1.begin() + 11);
  for (const std::string opts : layers) {
    SCOPED_TRACE("bindfs " + opts);
    std::vector<TestFile> v2 = kept;
    v2.push_back({"extra/new.bin", random_bytes(3000, 2)});
    const TempDir tmp;
    const fs::path below = tmp.path() / "drive2.below";
    const fs::path root = tmp.path() / "drive2";
    const fs::path library = tmp.path() / "library";
    fs::create_directories(below);
    fs::create_directories(root);
    ImageDrive drive(below, ImageDrive::Format::Ext4, 64u << 20);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    fs::create_directories(below / "foo");
    fs::create_directories(library / "games");
    fs::create_symlink(below / "foo", library / "games/foo");
    const GameDirs dirs = fixture::stage_update(library, "foo", &v1, v2);
    fs::remove(library / "games/foo");
    fs::create_symlink(root / "foo", library / "games/foo");
    // A file's times a second apart, as a copy that kept them leaves them.
    for (const auto& f : kept) {
      const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (below / "foo" / f.path).c_str(), times, 0), 0);
    }
    Bindfs layer(below, root, opts);
    if (!layer.mounted()) {
      ADD_FAILURE() << "bindfs " << opts << ": " << layer.said();
      continue;
    }
    std::map<std::string, std::string> before;
    for (const auto& f : kept) before[f.path] = seen_below(below / "foo" / f.path);

    auto applied = apply_staged(dirs);
    ASSERT_TRUE(applied) << applied.error().text();
    for (const auto& [path, then] : before) EXPECT_EQ(seen_below(below / "foo" / path), then) << path;
  }
}

}  // namespace
}  // namespace playvane::client
