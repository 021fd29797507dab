#include "playvane/client/game_dirs.h"

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "installer_fixture.h"

namespace playvane::client {
namespace {

using fixture::TempDir;
using fixture::write_bytes;

TEST(GameDirs, LaysOutTheThreeFoldersOfAGame) {
  auto dirs = game_dirs("/lib", "foo");
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->install_dir, fs::path("/lib/games/foo"));
  EXPECT_EQ(dirs->download_dir, fs::path("/lib/downloading/foo"));
  EXPECT_EQ(dirs->state_dir, fs::path("/lib/state/foo"));
}

TEST(GameDirs, RefusesSlugsThatCouldLeaveTheLibrary) {
  TempDir tmp;
  for (const char* slug : {"", "..", ".", "a/b", "/abs", "-lead", "Upper", "x\n", "../state"}) {
    auto dirs = game_dirs(tmp.path(), slug);
    ASSERT_FALSE(dirs) << slug;
    EXPECT_EQ(dirs.error().kind, ClientError::Kind::Integrity) << slug;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(LibraryId, IsSixteenLowerHexAndChangesOverTime) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string id = new_library_id("/some/library");
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(JoinManifestPath, AppendsEachPieceAsAComponent) {
  EXPECT_EQ(join_manifest_path("/root", "a/b/c.txt"), fs::path("/root/a/b/c.txt"));
  EXPECT_EQ(join_manifest_path("/root", "file"), fs::path("/root/file"));
}

TEST(RemovePath, RemovesFilesTreesAndLinksButNotWhatLinksPointTo) {
  TempDir tmp;
  EXPECT_TRUE(remove_path(tmp / "missing"));

  write_bytes(tmp / "file", "x");
  EXPECT_TRUE(remove_path(tmp / "file"));
  EXPECT_FALSE(fs::exists(tmp / "file"));

  write_bytes(tmp / "tree/a/b.txt", "b");
  EXPECT_TRUE(remove_path(tmp / "tree"));
  EXPECT_FALSE(fs::exists(tmp / "tree"));

  write_bytes(tmp / "kept/inside.txt", "keep me");
  fs::create_directory_symlink(tmp / "kept", tmp / "link");
  write_bytes(tmp / "holder/x", "x");
  fs::create_directory_symlink(tmp / "kept", tmp / "holder/inner-link");
  EXPECT_TRUE(remove_path(tmp / "link"));
  EXPECT_TRUE(remove_path(tmp / "holder"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
  EXPECT_FALSE(fs::exists(tmp / "holder"));
  EXPECT_EQ(fixture::read_bytes(tmp / "kept/inside.txt"), "keep me");

  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  EXPECT_TRUE(remove_path(tmp / "dangling"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dangling")));
}

TEST(RemovePath, ReportsFailuresOtherThanAbsence) {
  TempDir tmp;
  write_bytes(tmp / "file", "x");
  // A file where a folder should be: "not a directory" is a failure, not an absence.
  auto removed = remove_path(tmp / "file/inside");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ClientError::Kind::Io);
}

// A manifest path goes with the folders it leaves empty, never the root; a folder the caller keeps
// stays, and a link on the way is reported with nothing removed.
TEST(RemoveManifestPath, RemovesThePathAndTheEmptyFoldersAboveIt) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  const auto remove = [&](std::string_view path, ManifestPathRemovalOptions options = {}) {
    auto removed = remove_manifest_path(root, path, options);
    EXPECT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(removed->kept.empty());
    return removed->through_link;
  };
  write_bytes(root / "a/b/c.txt", "c");
  EXPECT_FALSE(remove("a/b/c.txt"));
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_TRUE(fs::exists(root));

  write_bytes(root / "a/b/c.txt", "c");
  write_bytes(root / "a/b/other.txt", "x");
  EXPECT_FALSE(remove("a/b/c.txt"));
  EXPECT_FALSE(fs::exists(root / "a/b/c.txt"));
  EXPECT_TRUE(fs::exists(root / "a/b/other.txt"));

  write_bytes(root / "top.txt", "t");
  EXPECT_FALSE(remove("top.txt"));
  EXPECT_FALSE(fs::exists(root / "top.txt"));
  EXPECT_TRUE(fs::exists(root));

  write_bytes(root / "tree/x/y.txt", "y");
  EXPECT_FALSE(remove("tree", {.keep_folder = true, .prune_parents = true}));
  EXPECT_TRUE(fs::exists(root / "tree/x/y.txt"));
  EXPECT_FALSE(remove("tree/x", {.keep_folder = false, .prune_parents = false}));
  EXPECT_TRUE(fs::is_directory(root / "tree"));
  EXPECT_FALSE(fs::exists(root / "tree/x"));

  write_bytes(tmp / "elsewhere/victim", "keep me");
  fs::create_directory_symlink(tmp / "elsewhere", root / "link");
  EXPECT_TRUE(remove("link/victim"));
  EXPECT_EQ(fixture::read_bytes(tmp / "elsewhere/victim"), "keep me");
  EXPECT_FALSE(remove("link"));  // the link itself, never what it points to
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere/victim"));
}

// An uninstall cut short after removing a folder: the next run meets that folder gone and still
// removes the empty ones above it.
TEST(RemoveManifestPath, GoesOnPastAFolderAlreadyGone) {
  TempDir tmp;
  const fs::path root = tmp / "games" / "demo";
  fs::create_directories(root / "a/b");
  auto removed = remove_manifest_path(root, "a/b/c/d.txt");  // a/b/c never existed or was removed already
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_TRUE(fs::exists(root));
}

// The launch file is reached as the installer reaches files: a link on the way or at the end is
// told apart from a missing file; the root itself may be a link.
TEST(CheckNoLinks, RefusesLinksBelowTheRoot) {
  TempDir tmp;
  const fs::path real = tmp / "real";
  write_bytes(real / "bin/run.sh", "x");
  write_bytes(tmp / "elsewhere/run.sh", "y");
  fs::create_symlink(real, tmp / "moved");
  fs::create_symlink(tmp / "elsewhere/run.sh", real / "linked.sh");
  fs::create_symlink(tmp / "elsewhere", real / "lib");
  struct Case {
    const char* path;
    int want;
  };
  for (const Case& c : {Case{"bin/run.sh", 0}, Case{"linked.sh", ELOOP}, Case{"lib/run.sh", ELOOP},
                        Case{"bin/none.sh", ENOENT}, Case{"none/run.sh", ENOENT}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_no_links(real, c.path), c.want);
    EXPECT_EQ(check_no_links(tmp / "moved", c.path), c.want);
  }
}

}  // namespace
}  // namespace playvane::client
