/*
 * Tests walk_build and scan_build on folders laid out with TempDir. walk_build returns a build
 * root's files in a fixed order. It warns about and skips symbolic links and passes over other
 * non-regular entries. It fails on an empty tree, an unsafe or non-UTF-8 name, or a missing root.
 * scan_build uses that order for its manifest: each file gets a size, a BLAKE3 hash and contiguous
 * chunks, plus one mapping per file.
 */
#include "playvane/publisher/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "playvane/core/hash.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::publisher {
namespace {

using playvane::testing::TempDir;

// Reports a failed walk as a test failure and returns an empty list, so the caller's comparison
// fails as well.
std::vector<std::string> walked_paths(const std::filesystem::path& root) {
  auto r = walk_build(root);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& f : r.value()) out.push_back(f.path);
  return out;
}

// Siblings sort by bytes, so '.' (0x2E) < 'B' (0x42) < 'a' (0x61), and "a" < "a-b" < "a.txt"
// because '-' is 0x2D and '.' is 0x2E. Each folder's whole contents come right after its own name.
TEST(WalkBuild, FolderContentsFollowTheFolderAndSiblingsGoInByteOrder) {
  TempDir t;
  t.write("a-b", "1");
  t.write("a/c", "2");
  t.write("a/B/z", "3");
  t.write("B.txt", "4");
  t.write("a.txt", "5");
  t.write(".hidden/x", "6");
  t.write("a/a", "7");
  // A plain sort of the whole relative paths would put a-b before a/c.
  EXPECT_EQ(walked_paths(t.path()),
            (std::vector<std::string>{".hidden/x", "B.txt", "a/B/z", "a/a", "a/c", "a-b", "a.txt"}));
}

TEST(WalkBuild, DeepTreesKeepTheirOrder) {
  TempDir t;
  std::string rel;
  // Lays down d/f, d/d/f, and so on, thirty levels deep.
  for (int depth = 0; depth < 30; ++depth) {
    rel += (rel.empty() ? "" : "/") + std::string("d");
    t.write(rel + "/f", "x");
  }
  // Each level holds "d" (a folder) then "f": the file of a level comes after everything deeper.
  std::vector<std::string> expected;
  // Deepest first: thirty "d" segments then "/f", down to "d/f" last.
  for (int depth = 30; depth >= 1; --depth) {
    std::string p;
    for (int i = 0; i < depth; ++i) p += (i ? "/d" : "d");
    expected.push_back(p + "/f");
  }
  EXPECT_EQ(walked_paths(t.path()), expected);
}

// A link to a folder, a link to a file and a dangling link are all skipped without being followed.
// Each gets one warning line, in byte order, with the path joined to the root as given.
TEST(WalkBuild, SymbolicLinksAreWarnedAboutAndSkipped) {
  TempDir t;
  t.write("real/file", "x");
  t.write("elsewhere/secret", "y");
  std::filesystem::create_directory_symlink(t.path() / "elsewhere", t.path() / "real/linked-dir");
  std::filesystem::create_symlink(t.path() / "real/file", t.path() / "real/linked-file");
  std::filesystem::create_symlink(t.path() / "nowhere", t.path() / "real/dangling");

  const std::string root = (t.path() / "real").string();
  ::testing::internal::CaptureStderr();
  auto r = walk_build(root);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().path, "file");
  EXPECT_EQ(err, "warning: skipping symlink " + root + "/dangling\n" +
                     "warning: skipping symlink " + root + "/linked-dir\n" +
                     "warning: skipping symlink " + root + "/linked-file\n");
}

// The root itself may be a link and is followed. disk_path keeps the link's name rather than the
// resolved folder.
TEST(WalkBuild, RootGivenAsALinkIsWalkedAsItsFolder) {
  TempDir t;
  t.write("build/x", "1");
  std::filesystem::create_directory_symlink(t.path() / "build", t.path() / "link");
  auto r = walk_build(t.path() / "link");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().path, "x");
  EXPECT_EQ(r->front().disk_path, t.path() / "link" / "x");
}

// Both an empty tree of folders and a folder holding only links fail with "<root> contains no
// files"; the link still gets its warning.
TEST(WalkBuild, NoFilesIsAnError) {
  TempDir t;
  t.mkdir("empty/a/b");
  t.mkdir("empty/c");
  auto r = walk_build(t.path() / "empty");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), (t.path() / "empty").string() + " contains no files");

  t.write("target", "x");
  t.mkdir("links");
  std::filesystem::create_symlink(t.path() / "target", t.path() / "links/l1");
  ::testing::internal::CaptureStderr();
  auto only_links = walk_build(t.path() / "links");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(only_links.ok());
  EXPECT_EQ(only_links.error().text(), (t.path() / "links").string() + " contains no files");
  EXPECT_EQ(err, "warning: skipping symlink " + (t.path() / "links/l1").string() + "\n");
}

TEST(WalkBuild, UnsafeNamesAreRefusedWithTheirQuotedPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"x:y", "refusing to publish path \"x:y\""},
      {"dir/back\\slash", "refusing to publish path \"dir/back\\\\slash\""},
      // A right-to-left override would show this name as "x:exe.txt"; the message shows it escaped.
      {"x:\xE2\x80\xAEtxt.exe", "refusing to publish path \"x:\\u{202e}txt.exe\""},
  };
  for (const auto& [name, message] : cases) {
    TempDir t;
    t.write("a-first", "1");
    t.write(name, "2");
    auto r = walk_build(t.path());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().text(), message);
  }
}

// A non-UTF-8 folder holding only an empty folder is passed over. Once it holds a file, the walk
// fails without naming the path.
TEST(WalkBuild, NonUtf8NamesFailOnlyWhenTheyHoldAFile) {
  TempDir t;
  t.write("ok", "1");
  t.mkdir("bad\xFF" "dir/empty");
  EXPECT_EQ(walked_paths(t.path()), std::vector<std::string>{"ok"});

  t.write("bad\xFF" "dir/file", "2");
  auto r = walk_build(t.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "non-UTF-8 path");
}

// A FIFO neither appears in the list nor fails the walk.
TEST(WalkBuild, OtherKindsOfEntryArePassedOver) {
  TempDir t;
  t.write("file", "1");
  ASSERT_EQ(::mkfifo((t.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(walked_paths(t.path()), std::vector<std::string>{"file"});
}

// Only checks that the message contains the missing path.
TEST(WalkBuild, AMissingRootNamesThePath) {
  TempDir t;
  auto r = walk_build(t.path() / "gone");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find((t.path() / "gone").string()), std::string::npos) << r.error().text();
}

// Three MiB of seeded random bytes, an empty file and a five-byte file. The empty one gets no
// chunks and a null mapping; "readme" gets one chunk of 5 bytes.
TEST(ScanBuild, BuildsTheManifestInWalkOrderWithMappings) {
  TempDir t;
  const std::string big = playvane::testing::random_bytes(3 * 1024 * 1024, 7);
  t.write("bin/game", big);
  t.write("empty", "");
  t.write("readme", "hello");
  ::chmod((t.path() / "bin/game").c_str(), 0755);

  // The launch path comes back unchanged in the manifest, which reports format 1.
  auto r = scan_build(t.path(), "my-game", "1.0", std::string("bin/game"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const core::Manifest& m = r->manifest;
  EXPECT_EQ(m.format, 1u);
  EXPECT_EQ(m.game, "my-game");
  EXPECT_EQ(m.version, "1.0");
  EXPECT_EQ(m.launch, std::optional<std::string>("bin/game"));
  ASSERT_EQ(m.files.size(), 3u);
  ASSERT_EQ(r->mappings.size(), 3u);

  EXPECT_EQ(m.files[0].path, "bin/game");
  EXPECT_EQ(m.files[0].size, big.size());
  EXPECT_EQ(m.files[0].hash, core::blake3_hex(big));
  EXPECT_GE(m.files[0].chunks.size(), 1u);
  // next is where the previous chunk ended. Each chunk must start there and the last must end at
  // the file size, so the chunks leave no gap and do not overlap.
  std::uint64_t next = 0;
  for (const auto& c : m.files[0].chunks) {
    EXPECT_EQ(c.offset, next);
    // Chunks of a freshly scanned file carry a zsize of 0.
    EXPECT_EQ(c.zsize, 0u);
    EXPECT_EQ(c.hash, core::blake3_hex(std::string_view(big).substr(c.offset, c.size)));
    next += c.size;
  }
  EXPECT_EQ(next, big.size());
  ASSERT_NE(r->mappings[0], nullptr);
  EXPECT_EQ(r->mappings[0]->bytes().size(), big.size());

  EXPECT_EQ(m.files[1].path, "empty");
  EXPECT_EQ(m.files[1].size, 0u);
  EXPECT_TRUE(m.files[1].chunks.empty());
  EXPECT_EQ(r->mappings[1], nullptr);

  EXPECT_EQ(m.files[2].path, "readme");
  ASSERT_EQ(m.files[2].chunks.size(), 1u);
  EXPECT_EQ(m.files[2].chunks[0].size, 5u);
}

}  // namespace
}  // namespace playvane::publisher
