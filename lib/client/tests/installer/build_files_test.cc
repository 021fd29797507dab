/*
 * These tests cover build_files, which writes each file of a build into the staging folder from
 * chunk files stored by hash or from byte ranges copied out of the installed game. It returns the
 * set of chunk hashes that could not be used and must be fetched, or an error for failures that
 * fetching cannot cure. The fixture pins the umask and creates only the chunk folder. store_chunks
 * lays chunks out as the builder reads them, and build runs the builder while recording the
 * highest progress reported, so each test can check the staged files, their modes, the failed set
 * and the progress.
 */
#include "playvane/client/build_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "installer_fixture.h"

namespace playvane::client {
namespace {

using fixture::entry_for;
using fixture::read_bytes;
using fixture::TempDir;
using fixture::TestFile;
using fixture::write_bytes;

class BuildFilesTest : public ::testing::Test {
 protected:
  // umask 022 makes the expected modes 0755 and 0644 independent of the runner's umask; the
  // destructor restores the old mask.
  BuildFilesTest() : old_umask_(::umask(022)) {
    // Only the chunk folder is created: the builder must make staging itself, and install_dir
    // stays absent unless a test writes there.
    folders_ = {tmp_ / "games/foo", tmp_ / "downloading/foo/staging", tmp_ / "downloading/foo/chunks"};
    fs::create_directories(folders_.chunk_dir);
  }
  ~BuildFilesTest() override { ::umask(old_umask_); }

  // Stores every chunk of the files as a verified chunk file would be stored.
  void store_chunks(const std::vector<TestFile>& files, std::size_t chunk_size = 64 * 1024) {
    for (const auto& f : files) {
      const auto e = entry_for(f, chunk_size);
      // Each chunk file is named by its hash and holds the uncompressed slice [offset, offset +
      // size) of the file.
      for (const auto& c : e.chunks) write_bytes(folders_.chunk_dir / c.hash, f.content.substr(c.offset, c.size));
    }
  }

  Result<std::set<std::string>, ClientError> build(const std::vector<core::FileEntry>& files,
                                                  const ReuseMap& reuse = {}, const CancelFlag& cancel = {}) {
    std::uint64_t total = 0;
    // The sum of every file's size is the total BuildProgress reports against.
    for (const auto& f : files) total += f.size;
    BuildProgress progress(
        [this](const Progress& p) {
          const std::uint64_t d = std::get<Building>(p).done_bytes;
          std::uint64_t cur = last_done_.load();
          // Keeps the largest done_bytes seen, so a smaller report arriving late cannot lower it.
          // On failure compare_exchange_weak reloads cur, and the loop stops once cur is at least
          // d.
          while (cur < d && !last_done_.compare_exchange_weak(cur, d)) {
          }
        },
        total);
    return build_files(folders_, files, reuse, progress, cancel);
  }

  TempDir tmp_;
  mode_t old_umask_;
  BuildFolders folders_;
  std::atomic<std::uint64_t> last_done_{0};
};

TEST_F(BuildFilesTest, BuildsFromStoredChunksWithModesAndProgress) {
  // With 64 KiB chunks, bin/game is 4 chunks (three of 65536 bytes plus 3392), a.dat is 48, and
  // the empty file has none.
  const std::vector<TestFile> files = {
      {"bin/game", fixture::random_bytes(200000, 1), true},
      {"data/a.dat", fixture::random_bytes(3 << 20, 2)},
      {"empty", ""},
  };
  store_chunks(files);
  std::vector<core::FileEntry> entries;
  for (const auto& f : files) entries.push_back(entry_for(f));
  auto failed = build(entries);
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_TRUE(failed->empty());
  for (const auto& f : files) EXPECT_EQ(read_bytes(folders_.staging_dir / f.path), f.content) << f.path;
  // The third field of TestFile marks the file executable, which yields 0755; the others get 0644.
  EXPECT_EQ(fixture::mode_of(folders_.staging_dir / "bin/game"), 0755u);
  EXPECT_EQ(fixture::mode_of(folders_.staging_dir / "data/a.dat"), 0644u);
  EXPECT_EQ(fixture::mode_of(folders_.staging_dir / "empty"), 0644u);
  // 200000 + 3145728 = 3345728; the empty file adds nothing.
  EXPECT_EQ(last_done_.load(), 200000u + (3u << 20));
  EXPECT_FALSE(fs::exists(folders_.install_dir));  // nothing reused, nothing read there
}

TEST_F(BuildFilesTest, CopiesReusedRangesAndGivesUpSoftlyOnAChangedSource) {
  const TestFile old_file{"old.bin", fixture::random_bytes(256 * 1024, 3)};
  const TestFile moved{"new/moved.bin", old_file.content};
  const TestFile other{"other.bin", fixture::random_bytes(100000, 4)};
  write_bytes(folders_.install_dir / old_file.path, old_file.content);
  store_chunks({other});
  const auto old_entry = entry_for(old_file);
  ReuseMap reuse;
  // Each reuse entry points a chunk hash at a path under install_dir, with its offset and size
  // there.
  for (const auto& c : old_entry.chunks) reuse[c.hash] = {old_file.path, c.offset, c.size};

  // Every chunk of moved.bin comes from old.bin, since only other.bin's chunks are stored.
  auto ok = build({entry_for(moved), entry_for(other)}, reuse);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(read_bytes(folders_.staging_dir / moved.path), moved.content);

  // The installed file was truncated since planning: its last chunk can no longer be copied.
  fs::resize_file(folders_.install_dir / old_file.path, 200 * 1024);
  auto soft = build({entry_for(moved), entry_for(other)}, reuse);
  ASSERT_TRUE(soft) << soft.error().text();
  // 200 KiB is 204800 bytes: the first three ranges end by 196608, but the fourth needs bytes up
  // to 262144, so only its hash is reported.
  EXPECT_EQ(*soft, (std::set<std::string>{old_entry.chunks.back().hash}));
  // A file with any failed chunk is not left in staging, while files with all their chunks still
  // are.
  EXPECT_FALSE(fs::exists(folders_.staging_dir / moved.path));
  EXPECT_EQ(read_bytes(folders_.staging_dir / other.path), other.content);

  // Same length, other bytes: the range fails its chunk hash.
  write_bytes(folders_.install_dir / old_file.path, fixture::random_bytes(256 * 1024, 99));
  auto changed = build({entry_for(moved)}, reuse);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size(), 4u);  // every bad range of the file at once, not one per attempt
}

// A named pipe put where an installed file was must not hang the build (the job holds the game's
// lock meanwhile): it is a source that cannot be read, so its chunk is fetched instead.
TEST_F(BuildFilesTest, ANamedPipeAsAReuseSourceIsASoftFailureRatherThanAHang) {
  const TestFile f{"f.bin", "some bytes"};
  const auto entry = entry_for(f);
  fs::create_directories(folders_.install_dir);
  ASSERT_EQ(::mkfifo((folders_.install_dir / "old.bin").c_str(), 0644), 0);
  // The FIFO stands in as the source of the file's only chunk, at offset 0.
  const ReuseMap reuse{{entry.chunks[0].hash, {"old.bin", 0, entry.chunks[0].size}}};
  auto failed = build({entry}, reuse);
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(*failed, std::set<std::string>{entry.chunks[0].hash});
}

TEST_F(BuildFilesTest, AChunkWithNoSourceIsAHardFailure) {
  const TestFile f{"f", "some bytes"};
  // No stored chunk and no reuse range means there is nothing to fetch from either, so this is an
  // error rather than a soft failure.
  auto failed = build({entry_for(f)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "integrity check failed: chunk " + entry_for(f).chunks[0].hash + " has no source");
}

TEST_F(BuildFilesTest, ADamagedStoredChunkIsDeletedAndReportedForFetching) {
  const TestFile f{"f.bin", fixture::random_bytes(150000, 5)};
  store_chunks({f});
  const auto entry = entry_for(f);
  const fs::path damaged = folders_.chunk_dir / entry.chunks[1].hash;
  // What a crash can leave: the right length, zero-filled.
  write_bytes(damaged, std::string(entry.chunks[1].size, '\0'));
  // g.bin has the same content, so it needs the same damaged chunk. The hash is still reported
  // once, and neither file is staged.
  auto failed = build({entry, entry_for({"g.bin", f.content})});
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(*failed, (std::set<std::string>{entry.chunks[1].hash}));
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_FALSE(fs::exists(folders_.staging_dir / "f.bin"));
  EXPECT_FALSE(fs::exists(folders_.staging_dir / "g.bin"));
}

TEST_F(BuildFilesTest, AWholeFileMismatchNamesThePathAndBothHashes) {
  const TestFile f{"x.bin", "content"};
  store_chunks({f});
  auto entry = entry_for(f);
  // 64 hex digits matches the length of a BLAKE3 hex digest. Every chunk is intact, so only the
  // whole-file check catches the mismatch.
  entry.hash = std::string(64, 'f');
  auto failed = build({entry});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "integrity check failed: x.bin rebuilt with hash " + core::blake3_hex(f.content) +
                                       ", expected " + std::string(64, 'f'));
}

// A folder planted as a link in staging, or a link in place of the output or of a stored chunk, is
// never written through: the build refuses the first, replaces the second and refetches the third.
TEST_F(BuildFilesTest, NeverWritesThroughALink) {
  const std::vector<TestFile> files = {{"data/a.bin", fixture::random_bytes(100000, 7)}, {"b.bin", "B"}};
  store_chunks(files);
  write_bytes(tmp_ / "elsewhere/a.bin", "not the game's");
  write_bytes(tmp_ / "elsewhere/b.bin", "not the game's");
  fs::create_directories(folders_.staging_dir);
  fs::create_directory_symlink(tmp_ / "elsewhere", folders_.staging_dir / "data");
  fs::create_symlink(tmp_ / "elsewhere/b.bin", folders_.staging_dir / "b.bin");
  // a.bin lies under the linked data folder, so the build stops with an error.
  auto built = build({entry_for(files[0])});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "integrity check failed: unsafe path \"" +
                                      (folders_.staging_dir / "data/a.bin").native() +
                                      "\" goes through a symbolic link");

  const auto b = entry_for(files[1]);
  // b.bin alone avoids the linked folder; its link in staging is replaced by a regular file.
  auto replaced = build({b});
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_TRUE(replaced->empty());
  EXPECT_EQ(read_bytes(folders_.staging_dir / "b.bin"), "B");
  EXPECT_EQ(fs::symlink_status(folders_.staging_dir / "b.bin").type(), fs::file_type::regular);

  fs::remove(folders_.chunk_dir / b.chunks[0].hash);
  // A chunk file that is a link is removed and reported for fetching, the same as a damaged one.
  fs::create_symlink(tmp_ / "elsewhere/b.bin", folders_.chunk_dir / b.chunks[0].hash);
  auto refetch = build({b});
  ASSERT_TRUE(refetch) << refetch.error().text();
  EXPECT_EQ(*refetch, std::set<std::string>{b.chunks[0].hash});
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders_.chunk_dir / b.chunks[0].hash)));
  EXPECT_EQ(read_bytes(tmp_ / "elsewhere/a.bin"), "not the game's");
  EXPECT_EQ(read_bytes(tmp_ / "elsewhere/b.bin"), "not the game's");
}

TEST_F(BuildFilesTest, AnIoErrorNamesThePath) {
  const std::vector<TestFile> files = {{"a/b.bin", "B"}};
  store_chunks(files);
  // A folder where the output file goes.
  fs::create_directories(folders_.staging_dir / "a/b.bin/inside");
  // The open fails with EISDIR, and the error text carries the path and strerror's wording.
  auto built = build({entry_for(files[0])});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "io: " + (folders_.staging_dir / "a/b.bin").native() + ": Is a directory");
}

TEST_F(BuildFilesTest, ACancelledBuildStartsNoFile) {
  const TestFile f{"x.bin", "content"};
  store_chunks({f});
  CancelFlag cancel;
  cancel.cancel();
  // The flag is set before the call, so the build ends as Cancelled before any staging file
  // exists.
  auto failed = build({entry_for(f)}, {}, cancel);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ClientError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(folders_.staging_dir / "x.bin"));
}

}  // namespace
}  // namespace playvane::client
