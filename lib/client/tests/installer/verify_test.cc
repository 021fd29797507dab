/*
 * Tests verify_files and list_extra_files against game folders laid out on disk. verify_files
 * takes the folder, the manifest's entries, an optional progress callback and a cancel flag, and
 * returns two byte-ordered lists: bad manifest paths and extra entries the manifest doesn't name.
 * A manifest path is bad when it is missing, has the wrong size or bytes, or is reached through
 * anything but plain folders to a regular file. list_extra_files reads the installed manifest from
 * the state folder and falls back to listing every file when there is none.
 */
#include "playvane/client/verify.h"

#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "playvane/client/state_files.h"

namespace playvane::client {
namespace {

using fixture::entry_for;
using fixture::TempDir;
using fixture::TestFile;
using fixture::write_bytes;

TEST(VerifyFiles, FindsMissingResizedAndChangedFilesAndListsExtras) {
  TempDir tmp;
  const fs::path dir = tmp / "games/foo";
  const std::vector<TestFile> build = {
      {"good.bin", fixture::random_bytes(300000, 1)},
      {"missing.bin", "gone"},
      {"longer.bin", "abc"},
      {"changed.bin", "same size"},
      {"empty", ""},
      {"empty-wrong", ""},
      {"linked", "via a link"},
      {"dangling", "target is gone"},
      {"sub/deep.txt", "deep"},
  };
  std::vector<core::FileEntry> entries;
  for (const auto& f : build) entries.push_back(entry_for(f));
  // Entry 5 is empty-wrong; only its hash changes, so it and empty are both zero-byte files of the
  // right size, yet only empty-wrong is expected bad, which shows the hash is checked even when
  // the size matches.
  entries[5].hash = std::string(64, '0');

  write_bytes(dir / "good.bin", build[0].content);
  // Four bytes against the manifest's three, so the size alone marks it bad.
  write_bytes(dir / "longer.bin", "abcd");
  // Same length, different bytes: only the hash can tell.
  write_bytes(dir / "changed.bin", "SAME SIZE");
  write_bytes(dir / "empty", "");
  write_bytes(dir / "empty-wrong", "");
  write_bytes(tmp / "elsewhere/target", "via a link");
  // The target holds the right content, but the link itself stands at the path.
  fs::create_symlink(tmp / "elsewhere/target", dir / "linked");
  fs::create_symlink(tmp / "elsewhere/nothing", dir / "dangling");
  write_bytes(dir / "sub/deep.txt", "deep");
  // Extras: a stray file, byte-ordered names, a link to a folder (listed, not entered), an empty
  // folder (not listed).
  write_bytes(dir / "a.txt", "x");
  write_bytes(dir / "B.txt", "x");
  // Differs from sub/deep.txt only by case, so names are compared exactly and this one is extra.
  write_bytes(dir / "Sub/deep.txt", "case differs");
  fs::create_directory_symlink(tmp / "elsewhere", dir / "folder-link");
  fs::create_directories(dir / "empty-folder");

  auto result = verify_files(dir, entries, nullptr, CancelFlag{});
  ASSERT_TRUE(result) << result.error().text();
  // A link is never followed, not even to a file with the right content.
  EXPECT_EQ(result->bad, (std::vector<std::string>{"changed.bin", "dangling", "empty-wrong", "linked", "longer.bin",
                                                   "missing.bin"}));
  // Byte order puts uppercase before lowercase: B.txt, Sub/deep.txt, then a.txt.
  EXPECT_EQ(result->extra, (std::vector<std::string>{"B.txt", "Sub/deep.txt", "a.txt", "folder-link"}));
}

// Whatever stands at a manifest path instead of a regular file, or on the way to it, is a bad file
// for the repair to replace, never an error that stops the verification.
TEST(VerifyFiles, AnythingButARegularFileInsideTheFolderIsBad) {
  TempDir tmp;
  const fs::path dir = tmp / "games/foo";
  const std::vector<TestFile> build = {
      {"folder", "a folder stands here"},
      {"file/below", "below a file"},
      {"through-link/x", "via a linked folder"},
      {"pipe", "a named pipe stands here"},
      {"ok", "fine"},
  };
  std::vector<core::FileEntry> entries;
  for (const auto& f : build) entries.push_back(entry_for(f));
  fs::create_directories(dir / "folder/inside");
  write_bytes(dir / "file", "a file where a folder belongs");
  write_bytes(tmp / "elsewhere/x", "via a linked folder");
  fs::create_directory_symlink(tmp / "elsewhere", dir / "through-link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  write_bytes(dir / "ok", "fine");

  auto result = verify_files(dir, entries, nullptr, CancelFlag{});
  ASSERT_TRUE(result) << result.error().text();
  // file/below is bad because a file stands on its way, and through-link/x because the linked
  // folder isn't entered.
  EXPECT_EQ(result->bad, (std::vector<std::string>{"file/below", "folder", "pipe", "through-link/x"}));
  // folder and pipe are manifest paths, so they are bad rather than extra; file and through-link
  // are named by no entry.
  EXPECT_EQ(result->extra, (std::vector<std::string>{"file", "through-link"}));
}

TEST(VerifyFiles, ReportsEveryEightMebibytes) {
  TempDir tmp;
  const TestFile big{"big.bin", fixture::random_bytes(20u << 20, 7)};
  write_bytes(tmp / "big.bin", big.content);
  std::mutex mu;
  std::vector<Progress> reports;
  // A 20 MiB file in 4 MiB chunks is reported at 8 and 16 MiB and once more at the total, though
  // 20 is no multiple of 8; the lock only serializes pushes should reports come from several
  // threads.
  auto result = verify_files(tmp.path(), {entry_for(big, 4u << 20)}, [&](const Progress& p) {
    std::lock_guard lock(mu);
    reports.push_back(p);
  }, CancelFlag{});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->bad.empty());
  const std::uint64_t total = 20u << 20;
  EXPECT_EQ(reports, (std::vector<Progress>{Verifying{8u << 20, total}, Verifying{16u << 20, total},
                                            Verifying{total, total}}));
}

// A named pipe where a file should be must not hang the verification, and with it the job that
// holds the game's lock: it is simply not the file.
TEST(VerifyFiles, ANamedPipeAtAManifestPathIsBadRatherThanAHang) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
  // Opening a pipe for reading would block until a writer came, so the file's type has to decide
  // before any read.
  auto result = verify_files(tmp.path(), {entry_for({"pipe", "content"})}, nullptr, CancelFlag{});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->bad, std::vector<std::string>{"pipe"});
  EXPECT_TRUE(result->extra.empty());
}

TEST(VerifyFiles, StopsWhenCancelled) {
  TempDir tmp;
  write_bytes(tmp / "a", "a");
  CancelFlag cancel;
  // Cancelled before the call, so an error comes back instead of a result.
  cancel.cancel();
  auto result = verify_files(tmp.path(), {entry_for({"a", "a"})}, nullptr, cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientError::Kind::Cancelled);
}

TEST(ListExtraFiles, UsesTheInstalledManifest) {
  TempDir tmp;
  auto dirs = game_dirs(tmp.path(), "foo");
  ASSERT_TRUE(dirs);
  // Neither a manifest nor an install folder yet: nothing to list.
  auto nothing = list_extra_files(*dirs);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  write_bytes(dirs->install_dir / "game.bin", "g");
  write_bytes(dirs->install_dir / "notes.txt", "n");
  // With no installed manifest, every file counts as extra.
  auto all = list_extra_files(*dirs);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"game.bin", "notes.txt"}));

  fs::create_directories(dirs->state_dir);
  core::Manifest m = fixture::manifest_for("foo", "1", {{"game.bin", "g"}});
  // Once the manifest names game.bin, only notes.txt is left over.
  ASSERT_TRUE(write_installed_manifest(dirs->state_dir, m));
  auto extra = list_extra_files(*dirs);
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (std::vector<std::string>{"notes.txt"}));
}

}  // namespace
}  // namespace playvane::client
