// The walk that deletes and lists a game's files, where a player has mounted something inside the
// tree: a folder, a single file, or a disk at the tree's root. The mounts are bind mounts from the
// same file system, which keep st_dev, so only the mount id tells them. Each case runs with the
// kernel's mount ids and once more with /proc/self/mountinfo standing in, as on kernels without
// them. Mounting needs the namespace of testing/in_own_mount_namespace.sh; elsewhere the cases skip.
#include "tree_walk.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "mount_check.h"
#include "playvane/client/apply_staged.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/verify.h"
#include "playvane/testing/bind_mount.h"

namespace playvane::client {
namespace {

using fixture::read_bytes;
using fixture::TempDir;
using fixture::TestFile;
using fixture::write_bytes;
using playvane::testing::BindMount;

// What the player sees under `root` (a folder or a single file): each entry's bytes and mode, and
// each folder, so that a folder made there shows too.
std::map<std::string, std::string> players_view(const fs::path& root) {
  std::map<std::string, std::string> out;
  const auto look = [&](const fs::path& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    out[name] = (S_ISDIR(st.st_mode) ? std::string("<folder>") : read_bytes(path)) + " mode " +
                std::to_string(st.st_mode & 07777);
  };
  look(root, "");
  if (fs::is_directory(root)) {
    for (const auto& e : fs::recursive_directory_iterator(root)) look(e.path(), fs::relative(e.path(), root));
  }
  return out;
}

class TreeWalkMounts : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ignore_mount_ids_for_testing(GetParam()); }
  void TearDown() override { ignore_mount_ids_for_testing(false); }

  // The walk's two users over `root`: what the listing offers beside `manifest`, then what the
  // deletion keeps.
  static void expect_listed_and_kept(const fs::path& root, const std::vector<core::FileEntry>& manifest,
                                     const std::vector<std::string>& listed, const std::vector<fs::path>& kept) {
    auto extra = find_extra_files(root, manifest);
    ASSERT_TRUE(extra) << extra.error().text();
    EXPECT_EQ(*extra, listed);
    auto removed = remove_path_keeping_mounts(root);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, kept);
  }

  TempDir tmp;
};

// The player's folder mounted at root/saves, beside the game's own files and folders.
TEST_P(TreeWalkMounts, AFolderMountedInsideIsKeptWithTheFoldersAboveIt) {
  const fs::path root = tmp / "games/demo";
  const fs::path players = tmp / "players-saves";
  write_bytes(players / "slot1.sav", "progress");
  write_bytes(players / "deep/slot2.sav", "more progress");
  write_bytes(root / "bin/game", "game");
  write_bytes(root / "data/a.pak", "a");
  fs::create_directories(root / "user/saves");
  BindMount mount(players, root / "user/saves");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();

  ASSERT_NO_FATAL_FAILURE(expect_listed_and_kept(root, {{"bin/game", 4, "", true, {}}}, {"data/a.pak"}, {root / "user/saves"}));
  EXPECT_EQ(read_bytes(players / "slot1.sav"), "progress");
  EXPECT_EQ(read_bytes(players / "deep/slot2.sav"), "more progress");
  EXPECT_TRUE(fs::is_directory(root / "user/saves"));
  EXPECT_FALSE(fs::exists(root / "bin"));
  EXPECT_FALSE(fs::exists(root / "data"));
  // remove_path, as the download and staging folders are cleared: the mount is no failure.
  EXPECT_TRUE(remove_path(root));
  EXPECT_EQ(read_bytes(root / "user/saves/slot1.sav"), "progress");
}

// A single settings file of the player's mounted over the game's.
TEST_P(TreeWalkMounts, AFileMountedInsideIsKept) {
  const fs::path root = tmp / "games/demo";
  write_bytes(tmp / "players.ini", "mine");
  write_bytes(root / "cfg/settings.ini", "the game's");
  write_bytes(root / "cfg/other.ini", "other");
  BindMount mount(tmp / "players.ini", root / "cfg/settings.ini");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();

  ASSERT_NO_FATAL_FAILURE(expect_listed_and_kept(root, {}, {"cfg/other.ini"}, {root / "cfg/settings.ini"}));
  EXPECT_EQ(read_bytes(tmp / "players.ini"), "mine");
  EXPECT_FALSE(fs::exists(root / "cfg/other.ini"));

  // The mounted file itself as the path to delete.
  auto kept_file = remove_path_keeping_mounts(root / "cfg/settings.ini");
  ASSERT_TRUE(kept_file) << kept_file.error().text();
  EXPECT_EQ(*kept_file, std::vector<fs::path>{root / "cfg/settings.ini"});
  EXPECT_EQ(read_bytes(tmp / "players.ini"), "mine");
}

// A disk mounted at the game's folder itself: what is on it goes, the mount point stays.
TEST_P(TreeWalkMounts, ARootThatIsAMountIsEmptiedAndKept) {
  const fs::path root = tmp / "games/demo";
  const fs::path disk = tmp / "disk";
  write_bytes(disk / "bin/game", "game");
  write_bytes(disk / "saves/slot1.sav", "progress");
  fs::create_directories(root);
  BindMount mount(disk, root);
  if (!mount.mounted()) GTEST_SKIP() << mount.error();

  ASSERT_NO_FATAL_FAILURE(expect_listed_and_kept(root, {{"bin/game", 4, "", true, {}}}, {"saves/slot1.sav"}, {root}));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(disk));
}

// The manifest's own path reached through the mount: the uninstall must skip it.
TEST_P(TreeWalkMounts, AMountOnTheWayOfAManifestPathIsFound) {
  const fs::path root = tmp / "games/demo";
  write_bytes(tmp / "players/default.sav", "mine");
  write_bytes(tmp / "players.ini", "mine");
  write_bytes(root / "saves/default.sav", "the game's");
  write_bytes(root / "settings.ini", "the game's");
  write_bytes(root / "bin/game", "game");
  BindMount folder(tmp / "players", root / "saves");
  if (!folder.mounted()) GTEST_SKIP() << folder.error();
  BindMount file(tmp / "players.ini", root / "settings.ini");
  if (!file.mounted()) GTEST_SKIP() << file.error();

  EXPECT_EQ(mount_on_the_way(root, "saves/default.sav"), root / "saves");
  EXPECT_EQ(mount_on_the_way(root, "settings.ini"), root / "settings.ini");
  EXPECT_EQ(mount_on_the_way(root, "bin/game"), std::nullopt);
  EXPECT_EQ(mount_on_the_way(root, "missing/file"), std::nullopt);
}

// A manifest path removed through the folders its mount checks opened: at or below a mount
// nothing goes, and the mount is given back; beside it, the game's files go.
TEST_P(TreeWalkMounts, ARemovedManifestPathStopsAtAMount) {
  const fs::path root = tmp / "games/demo";
  write_bytes(tmp / "players/default.sav", "mine");
  write_bytes(tmp / "players.ini", "mine too");
  write_bytes(tmp / "players-deep/slot.sav", "deep progress");
  write_bytes(root / "saves/default.sav", "the game's");
  write_bytes(root / "settings.ini", "the game's");
  write_bytes(root / "data/user/x.sav", "the game's");
  write_bytes(root / "bin/game", "game");
  BindMount folder(tmp / "players", root / "saves");
  if (!folder.mounted()) GTEST_SKIP() << folder.error();
  BindMount file(tmp / "players.ini", root / "settings.ini");
  if (!file.mounted()) GTEST_SKIP() << file.error();
  BindMount deep(tmp / "players-deep", root / "data/user");
  if (!deep.mounted()) GTEST_SKIP() << deep.error();

  const struct {
    const char* path;
    std::vector<fs::path> kept;
  } cases[] = {{"saves/default.sav", {root / "saves"}},
               {"settings.ini", {root / "settings.ini"}},
               {"data", {root / "data/user"}},  // a folder at the path, a mount below it
               {"bin/game", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto removed = remove_manifest_path(root, c.path);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(removed->kept, c.kept);
  }
  EXPECT_EQ(read_bytes(tmp / "players/default.sav"), "mine");
  EXPECT_EQ(read_bytes(tmp / "players.ini"), "mine too");
  EXPECT_EQ(read_bytes(tmp / "players-deep/slot.sav"), "deep progress");
  EXPECT_TRUE(fs::is_directory(root / "data/user"));
  EXPECT_FALSE(fs::exists(root / "bin"));
}

// The player mounts their folder or file after the apply's check found none, just before its first
// change: the apply neither makes a folder in the player's folder nor re-flags the player's file,
// and stops naming the mount.
TEST_P(TreeWalkMounts, AnApplyNeverWritesThroughAMountMadeAfterItsCheck) {
  if (const std::string why = playvane::testing::why_no_mounts(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    const char* name;
    const char* mounted;  // below the game's folder
    bool folder;          // the player's is a folder, else a single file
    std::vector<TestFile> from, to;
  } cases[] = {
      {"a new folder in the saves", "saves", true, {{"saves/default.sav", "the game's"}},
       {{"saves/default.sav", "the game's"}, {"saves/sub/new.sav", "new"}}},
      {"the flag of the settings", "settings.ini", false, {{"settings.ini", "the game's"}},
       {{"settings.ini", "the game's", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_tmp;
    const GameDirs dirs = fixture::stage_update(case_tmp / "library", "demo", &c.from, c.to);
    const fs::path players = case_tmp / "players";
    if (c.folder) {
      write_bytes(players / "default.sav", "mine");
    } else {
      write_bytes(players, "mine");
    }
    fs::permissions(c.folder ? players / "default.sav" : players, fs::perms(0644));
    const auto players_before = players_view(players);
    const fs::path at = dirs.install_dir / c.mounted;
    std::optional<BindMount> mount;

    auto applied = apply_staged(dirs, [&]() -> Status<ClientError> {
      mount.emplace(players, at);
      EXPECT_TRUE(mount->mounted()) << mount->error();
      return {};
    });

    ASSERT_FALSE(applied) << "applied " << applied->value_or("nothing");
    EXPECT_EQ(applied.error().kind, ClientError::Kind::Mounted) << applied.error().text();
    EXPECT_EQ(applied.error().message, at.string());
    EXPECT_EQ(players_view(players), players_before);
  }
}

INSTANTIATE_TEST_SUITE_P(ByMountIdAndByMountinfo, TreeWalkMounts, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ByMountinfo" : "ByMountId");
                         });

// A tree too deep for the walk's bound on open descriptors fails, naming where, and deletes nothing
// it has not reached.
TEST(TreeWalk, ATreeDeeperThanTheBoundFails) {
  TempDir tmp;
  fs::path deep = tmp / "root";
  for (int i = 0; i < 130; ++i) deep /= "d";
  write_bytes(deep / "file", "x");
  auto removed = remove_path_keeping_mounts(tmp / "root");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ClientError::Kind::Io);
  EXPECT_NE(removed.error().message.find("/d/d/"), std::string::npos) << removed.error().message;
  EXPECT_TRUE(fs::exists(deep / "file"));
}

}  // namespace
}  // namespace playvane::client
