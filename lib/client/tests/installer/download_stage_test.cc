#include "playvane/client/download_stage.h"

#include <linux/magic.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "file_flusher.h"
#include "flush_fixture.h"
#include "playvane/client/verify.h"
#include "service_fixture.h"

namespace playvane::client {
namespace {

using fixture::chunk_requests;
using fixture::chunk_set;
using fixture::read_bytes;
using fixture::small_chunks;
using fixture::TempDir;
using fixture::TestFile;
using fixture::write_bytes;

const std::vector<TestFile> kBuild = {
    {"bin/game", fixture::random_bytes(120000, 31), true},
    {"data/a.dat", fixture::random_bytes(90000, 32)},
    {"data/b.dat", fixture::random_bytes(60000, 33)},
};

class DownloadStageTest : public fixture::ServiceTest {
 protected:
  Status<ClientError> stage(const core::Manifest& target, const std::optional<core::Manifest>& installed = std::nullopt,
                            const ProgressFn& progress = nullptr, const CancelFlag& cancel = {}) {
    return download_and_stage(*client_, dirs_, target, core::plan_update(installed, target.files), std::nullopt,
                              progress, cancel);
  }
};

TEST(PrivateChunkScope, IsTheGameAndVersionOfAPrivatePointerOnly) {
  ChannelPointer pointer;
  pointer.game = "demo";
  pointer.version = "7";
  EXPECT_FALSE(private_chunk_scope(pointer).has_value());
  pointer.is_private = true;
  auto scope = private_chunk_scope(pointer);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->game, "demo");
  EXPECT_EQ(scope->version, "7");
}

TEST(FreeSpace, NeedEqualToAvailablePassesAndAnOverflowSkipsTheCheck) {
  EXPECT_EQ(available_bytes(10, 4096, 512), 40960u);
  EXPECT_EQ(available_bytes(10, 0, 512), 5120u);  // no fragment size: the block size
  EXPECT_FALSE(available_bytes(UINT64_MAX / 2, 4, 4096).has_value());

  EXPECT_TRUE(check_free_space(40960, 40960));
  auto short_by_one = check_free_space(40961, 40960);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().text(), "not enough disk space: need 40961 bytes, 40960 available");
  EXPECT_TRUE(check_free_space(UINT64_MAX, std::nullopt));
}

TEST(MissingChunks, ChecksPresenceAndLengthOnly) {
  TempDir tmp;
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  write_bytes(tmp / b, "12345");
  write_bytes(tmp / c, "xxxx");  // right length, damaged content: not re-fetched here
  const std::vector<core::ChunkDownload> list = {{a, 4, 9}, {b, 4, 9}, {c, 4, 9}};
  EXPECT_EQ(missing_chunks(tmp.path(), list), (std::vector<core::ChunkDownload>{{a, 4, 9}, {b, 4, 9}}));
}

TEST(StoreChunk, StoresCheckedBytesAndNothingOnAHashMismatch) {
  TempDir tmp;
  core::ChunkDecoder decoder;
  const std::string plain = fixture::random_bytes(5000, 1);
  const auto frame = *core::compress_chunk({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, 3);
  const std::string hash = core::blake3_hex(plain);
  ASSERT_TRUE(store_chunk(decoder, frame, hash, 5000, tmp / hash));
  EXPECT_EQ(read_bytes(tmp / hash), plain);
  EXPECT_FALSE(fs::exists(tmp / (hash + ".part")));

  const std::string other(64, '0');
  auto bad = store_chunk(decoder, frame, other, 5000, tmp / other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ClientError::Kind::Content);
  EXPECT_FALSE(fs::exists(tmp / other));
  EXPECT_FALSE(fs::exists(tmp / (other + ".part")));

  // A frame that does not decompress names the chunk.
  const std::string garbage = "not a zstd frame";
  auto broken = store_chunk(decoder, {reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()}, hash,
                            5000, tmp / "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ClientError::Kind::Content);
  EXPECT_TRUE(broken.error().text().starts_with("decompression failed: chunk " + hash + ": "))
      << broken.error().text();
}

// A link planted under the temporary's name or the chunk's own name is replaced, never written
// through.
TEST(StoreChunk, NeverWritesThroughALink) {
  TempDir tmp;
  core::ChunkDecoder decoder;
  const std::string plain = fixture::random_bytes(5000, 2);
  const auto frame = *core::compress_chunk({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, 3);
  const std::string hash = core::blake3_hex(plain);
  write_bytes(tmp / "victim", "not a chunk");
  fs::create_directories(tmp / "chunks");
  fs::create_symlink(tmp / "victim", tmp / "chunks" / (hash + ".part"));
  ASSERT_TRUE(store_chunk(decoder, frame, hash, 5000, tmp / "chunks" / hash));
  EXPECT_EQ(read_bytes(tmp / "chunks" / hash), plain);
  EXPECT_EQ(fs::symlink_status(tmp / "chunks" / hash).type(), fs::file_type::regular);
  EXPECT_EQ(read_bytes(tmp / "victim"), "not a chunk");

  // A link in place of a stored chunk counts as missing.
  fs::remove(tmp / "chunks" / hash);
  fs::create_symlink(tmp / "victim", tmp / "chunks" / hash);
  write_bytes(tmp / "victim", std::string(5000, 'v'));
  EXPECT_EQ(missing_chunks(tmp / "chunks", {{hash, 5000, 9}}).size(), 1u);
}

TEST_F(DownloadStageTest, StagesTheBuildAndRecordsStagedJson) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  ASSERT_TRUE(stage(v.manifest));
  for (const auto& f : kBuild) EXPECT_EQ(read_bytes(dirs_.download_dir / "staging" / f.path), f.content);
  auto staged = read_staged(dirs_.download_dir);
  ASSERT_TRUE(staged && staged->has_value());
  EXPECT_EQ((*staged)->manifest, v.manifest);
  EXPECT_EQ((*staged)->build, (std::vector<std::string>{"bin/game", "data/a.dat", "data/b.dat"}));
  EXPECT_FALSE(fs::exists(dirs_.install_dir));
}

// Files are built while the download goes on: when the last chunk is stored, every file whose
// chunks arrived earlier is already in staging. Reports still show one phase at a time.
TEST_F(DownloadStageTest, FilesAreBuiltWhileTheRestOfTheBuildDownloads) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  std::mutex mu;
  std::vector<Progress> reports;
  std::atomic<bool> built_before_the_end{false};
  const ProgressFn progress = [&](const Progress& p) {
    if (const auto* d = std::get_if<Downloading>(&p); d != nullptr && d->done_chunks == d->total_chunks) {
      // Holding up the report of the last chunk holds up the end of the download.
      const auto all_staged = [&] {
        for (const auto& f : kBuild) {
          std::error_code ec;
          if (fs::file_size(dirs_.download_dir / "staging" / f.path, ec) != f.content.size() || ec) return false;
          if (read_bytes(dirs_.download_dir / "staging" / f.path) != f.content) return false;
        }
        return true;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!all_staged() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      built_before_the_end = all_staged();
    }
    std::lock_guard lock(mu);
    reports.push_back(p);
  };
  ASSERT_TRUE(stage(v.manifest, std::nullopt, progress));
  EXPECT_TRUE(built_before_the_end);
  const auto first_building =
      std::find_if(reports.begin(), reports.end(), [](const Progress& p) { return std::holds_alternative<Building>(p); });
  ASSERT_NE(first_building, reports.end());
  EXPECT_TRUE(std::none_of(first_building, reports.end(),
                           [](const Progress& p) { return std::holds_alternative<Downloading>(p); }));
  for (const auto& f : kBuild) EXPECT_EQ(read_bytes(dirs_.download_dir / "staging" / f.path), f.content) << f.path;
}

TEST_F(DownloadStageTest, AnEmptyDownloadListStillReportsAndStages) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  core::Manifest flagged = v.manifest;
  flagged.version = "2";
  flagged.files[1].executable = true;
  fixture::ProgressLog log;
  ASSERT_TRUE(stage(flagged, v.manifest, log.fn()));
  EXPECT_EQ(log.of<Downloading>(), (std::vector<Downloading>{{0, 0, 0, 0}}));
  EXPECT_TRUE(fs::is_directory(dirs_.download_dir / "chunks"));
  EXPECT_TRUE(fs::is_directory(dirs_.download_dir / "staging"));
  auto staged = **read_staged(dirs_.download_dir);
  EXPECT_TRUE(staged.build.empty());
  EXPECT_EQ(staged.chmod, (std::vector<std::string>{"data/a.dat"}));
  EXPECT_TRUE(service_.requests_to("/cdn/chunks/").empty());
}

TEST_F(DownloadStageTest, RefusesAPlanThatDoesNotFitOnTheDiskBeforeAnyRequest) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  core::UpdatePlan plan = core::plan_update(std::nullopt, v.manifest.files);
  plan.files[0].size = std::uint64_t{1} << 60;
  auto staged = download_and_stage(*client_, dirs_, v.manifest, plan, std::nullopt, nullptr, CancelFlag{});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, ClientError::Kind::DiskSpace);
  EXPECT_GT(staged.error().need, staged.error().available);
  EXPECT_TRUE(service_.requests_to("/cdn/chunks/").empty());
}

TEST_F(DownloadStageTest, ACorruptedChunkFromTheServiceIsAHashMismatchAndStoresNothing) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  auto corrupt = fixture::chunk_fault();
  corrupt.corrupt = true;
  service_.add_fault(corrupt);
  auto staged = stage(v.manifest);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, ClientError::Kind::Content);
  EXPECT_EQ(staged.error().content.kind, core::ContentError::Kind::HashMismatch) << staged.error().text();
  EXPECT_EQ(stored_chunks(), 0u);
  EXPECT_FALSE(fs::exists(dirs_.download_dir / "staged.json"));
}

TEST_F(DownloadStageTest, AfterAFailurePartWayOnlyTheMissingChunksAreFetched) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  const std::string lost = v.manifest.files[2].chunks.back().hash;
  auto gone = fixture::chunk_fault(lost);
  gone.status = 404;
  service_.add_fault(gone);
  auto first = stage(v.manifest);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "not found: chunk");
  const std::size_t kept = stored_chunks();
  EXPECT_GT(kept, 0u);
  EXPECT_FALSE(fs::exists(dirs_.download_dir / "staged.json"));

  service_.clear_faults();
  service_.clear_log();
  ASSERT_TRUE(stage(v.manifest));
  EXPECT_EQ(chunk_requests(service_).size(), chunk_set(v.manifest).size() - kept);
  EXPECT_TRUE(chunk_requests(service_).contains(lost));
}

TEST_F(DownloadStageTest, CancellingKeepsStoredChunksForTheNextCall) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  CancelFlag cancel;
  std::atomic<int> reports{0};
  auto first = stage(v.manifest, std::nullopt, [&](const Progress& p) {
    if (std::holds_alternative<Downloading>(p) && ++reports == 5) cancel.cancel();
  }, cancel);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ClientError::Kind::Cancelled);
  const std::size_t kept = stored_chunks();
  EXPECT_GE(kept, 4u);

  service_.clear_log();
  ASSERT_TRUE(stage(v.manifest));
  EXPECT_EQ(chunk_requests(service_).size(), chunk_set(v.manifest).size() - kept);
}

// A crash can leave a renamed chunk file whose bytes never reached the disk: right length, zero
// content. It must cost one more download, not fail every later install.
TEST_F(DownloadStageTest, AStoredChunkThatNoLongerMatchesItsHashIsFetchedAgain) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  ASSERT_TRUE(stage(v.manifest));
  const auto& victim = v.manifest.files[1].chunks[2];
  write_bytes(dirs_.download_dir / "chunks" / victim.hash, std::string(victim.size, '\0'));
  fs::remove(dirs_.download_dir / "staged.json");
  service_.clear_log();

  auto again = stage(v.manifest);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(chunk_requests(service_), (std::map<std::string, int>{{victim.hash, 1}}));
  EXPECT_EQ(read_bytes(dirs_.download_dir / "staging/data/a.dat"), kBuild[1].content);
  EXPECT_EQ((**read_staged(dirs_.download_dir)).build.size(), 3u);
}

TEST_F(DownloadStageTest, AReuseSourceChangedSincePlanningIsFetchedAndItsFilesRebuilt) {
  const auto v1 = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  ASSERT_TRUE(fixture::install_version(*client_, dirs_, v1.manifest));
  std::vector<TestFile> v2_files = kBuild;
  v2_files.push_back({"data/copy.dat", kBuild[1].content});
  v2_files[2].content += "tail";
  const auto v2 = service_.publish("demo", "2", fixture::specs(v2_files), small_chunks());
  const core::UpdatePlan plan = core::plan_update(v1.manifest, v2.manifest.files);
  ASSERT_FALSE(plan.reuse.empty());
  // The player edited an installed file after the plan was made.
  write_bytes(dirs_.install_dir / "data/a.dat", fixture::random_bytes(90000, 77));
  service_.clear_log();

  auto staged = download_and_stage(*client_, dirs_, v2.manifest, plan, std::nullopt, nullptr, CancelFlag{});
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(read_bytes(dirs_.download_dir / "staging/data/copy.dat"), kBuild[1].content);
  EXPECT_EQ(read_bytes(dirs_.download_dir / "staging/data/b.dat"), v2_files[2].content);
  auto record = **read_staged(dirs_.download_dir);
  EXPECT_EQ(record.build, (std::vector<std::string>{"data/b.dat", "data/copy.dat"}));
  EXPECT_FALSE(chunk_requests(service_).empty());
}

// Both attempts find a bad chunk: the reuse ranges changed on disk before the first, and the
// fetched copy of one chunk goes bad before the second reads it. The chunks that failed the
// second attempt are fetched once more and kept for the next job, and the call fails.
TEST_F(DownloadStageTest, ChunksStillFailingInTheSecondAttemptAreFetchedAndTheCallFails) {
  const std::vector<TestFile> v1_files = {{"data.bin", fixture::random_bytes(60000, 41)}};
  const auto v1 = service_.publish("demo", "1", fixture::specs(v1_files), small_chunks());
  ASSERT_TRUE(fixture::install_version(*client_, dirs_, v1.manifest));
  const auto v2 = service_.publish("demo", "2", fixture::specs({v1_files[0], {"copy.bin", v1_files[0].content}}),
                                   small_chunks());
  const core::UpdatePlan plan = core::plan_update(v1.manifest, v2.manifest.files);
  ASSERT_EQ(plan.files.size(), 1u);
  ASSERT_TRUE(plan.download.empty());
  const auto& chunks = plan.files[0].chunks;
  ASSERT_GE(chunks.size(), 2u);
  write_bytes(dirs_.install_dir / "data.bin", fixture::random_bytes(60000, 42));

  // The first Building report comes from the second attempt (the first writes nothing).
  const fs::path victim = dirs_.download_dir / "chunks" / chunks.back().hash;
  std::atomic<bool> spoiled{false};
  const ProgressFn spoil = [&](const Progress& p) {
    if (std::holds_alternative<Building>(p) && !spoiled.exchange(true)) {
      write_bytes(victim, std::string(chunks.back().size, '\0'));
    }
  };
  service_.clear_log();
  auto staged = download_and_stage(*client_, dirs_, v2.manifest, plan, std::nullopt, spoil, CancelFlag{});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(), "integrity check failed: could not rebuild files from verified chunks");
  EXPECT_TRUE(spoiled);
  EXPECT_EQ(chunk_requests(service_)[chunks.back().hash], 2);
  EXPECT_EQ(read_bytes(victim), fixture::chunk_bytes(v1_files, v1.manifest, chunks.back().hash));
  EXPECT_FALSE(fs::exists(dirs_.download_dir / "staged.json"));
}

// A file that cannot be written ends the job: the chunks still to come are not fetched for a build
// that will not be staged, and the file's error is the call's. The file that fails awaits no
// chunk, so it fails as the fetch starts. Each chunk answer is held up for two seconds: the first
// round of fetches is then still in flight when the file fails, and only a builder held back for
// many seconds could let the fetch reach a quarter of the chunks.
TEST_F(DownloadStageTest, AFileThatCannotBeCreatedStopsTheFetchAndIsTheError) {
  std::vector<TestFile> files = {{std::string(300, 'n'), ""}};  // longer than a file name may be
  for (int i = 0; i < 8; ++i) {
    files.push_back({"data/" + std::to_string(i) + ".dat", fixture::random_bytes(400000, 50 + i)});
  }
  const auto v = service_.publish("demo", "1", fixture::specs(files), small_chunks());
  const std::size_t all = chunk_set(v.manifest).size();
  ASSERT_GE(all, 300u);
  auto slow = fixture::chunk_fault();
  slow.delay = std::chrono::seconds(2);
  service_.add_fault(slow);

  auto staged = stage(v.manifest);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text(),
            "io: " + (dirs_.download_dir / "staging" / files[0].path).native() + ": File name too long");
  EXPECT_LT(chunk_requests(service_).size(), all / 4);
  EXPECT_FALSE(fs::exists(dirs_.download_dir / "staged.json"));
}

// A call that failed part-way leaves partial files of its build in staging: here a folder where
// this build has a file, and a stray file. They must neither fail the next call nor reach the
// game folder, which a first install makes by renaming the whole staging folder.
TEST_F(DownloadStageTest, LeftoversOfAnUnfinishedCallAreNotStagedWithTheBuild) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  write_bytes(dirs_.download_dir / "staging/bin/game/partial", "from another build");
  write_bytes(dirs_.download_dir / "staging/stray.dat", "half a file");
  auto staged = stage(v.manifest);
  ASSERT_TRUE(staged) << staged.error().text();
  auto lock = lock_game(dirs_.state_dir);
  ASSERT_TRUE(lock);
  auto applied = apply_staged(dirs_);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(read_bytes(dirs_.install_dir / "bin/game"), kBuild[0].content);
  auto extra = find_extra_files(dirs_.install_dir, v.manifest.files);
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_TRUE(extra->empty());
}

// 300 files of 200 bytes in three folders: a build that asks for one flush at the end.
std::vector<TestFile> many_small_files() {
  std::vector<TestFile> files;
  for (int i = 0; i < 300; ++i) {
    files.push_back({"d" + std::to_string(i / 100) + "/f" + std::to_string(i), fixture::random_bytes(200, 900 + i)});
  }
  return files;
}

// A build of many small files reaches the disk through one flush of the file system at the end.
// When that flush fails (here a syncfs that reports a writeback error), no file of the build is
// known to be on disk: the failure is the call's, naming the staging folder, and nothing is
// staged. The next call, on a disk that works again, stages the build.
TEST_F(DownloadStageTest, AFailedFlushOfTheWholeBuildIsTheErrorAndNothingIsStaged) {
  const std::vector<TestFile> files = many_small_files();
  const auto v = service_.publish("demo", "1", fixture::specs(files), small_chunks());
  const fixture::ReportedFileSystem ext4(EXT4_SUPER_MAGIC);
  struct Restore {
    SyncFsCall real = syncfs_call.exchange([](int) {
      errno = EIO;
      return -1;
    });
    ~Restore() { syncfs_call = real; }
  };
  {
    const Restore failing;
    auto staged = stage(v.manifest);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "io: " + (dirs_.download_dir / "staging").native() + ": Input/output error");
    EXPECT_FALSE(fs::exists(dirs_.download_dir / "staged.json"));
  }
  auto staged = stage(v.manifest);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_TRUE(fs::exists(dirs_.download_dir / "staged.json"));
  for (const auto& f : files) EXPECT_EQ(read_bytes(dirs_.download_dir / "staging" / f.path), f.content) << f.path;
}

// Whether a build of many small files flushes once is for the staging folder's file system to
// say. On FUSE (ntfs-3g, sshfs, bindfs) a syncfs succeeds and no request reaches the daemon:
// staged.json would reach the disk while the files it lists might not, and an apply after a
// power cut would move unwritten files into the game. There, as on any file system not known to
// write every file on syncfs, each file of the build is fsynced; on ext4 the build flushes once.
TEST_F(DownloadStageTest, ABuildOfManySmallFilesFlushesOnceOnlyWhereSyncfsWritesEveryFile) {
  const std::vector<TestFile> files = many_small_files();
  const auto v = service_.publish("demo", "1", fixture::specs(files), small_chunks());
  const struct {
    const char* name;
    std::optional<std::uint32_t> type;  // none: fstatfs fails
    bool once;
  } cases[] = {
      {"FUSE", FUSE_SUPER_MAGIC, false},
      {"NFS", NFS_SUPER_MAGIC, false},
      {"fstatfs fails", std::nullopt, false},
      {"ext4", EXT4_SUPER_MAGIC, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dirs_.download_dir);
    const fixture::ReportedFileSystem reported(c.type);
    const fixture::CountedSyncfs syncs;
    const fixture::FsyncedFiles fsynced;
    auto staged = stage(v.manifest);
    ASSERT_TRUE(staged) << staged.error().text();
    std::set<fs::path> each;
    if (!c.once) {
      for (const auto& f : files) each.insert(fs::canonical(dirs_.download_dir / "staging" / f.path));
    }
    EXPECT_EQ(syncs.calls(), c.once ? 1 : 0);
    EXPECT_EQ(fsynced.paths(), each);
    for (const auto& f : files) EXPECT_EQ(read_bytes(dirs_.download_dir / "staging" / f.path), f.content) << f.path;
  }
}

TEST_F(DownloadStageTest, APlanWithUnsafePathsOrChunkNamesIsRefusedBeforeAnythingIsMade) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  const core::UpdatePlan good = core::plan_update(std::nullopt, v.manifest.files);
  std::vector<core::UpdatePlan> bad(4, good);
  bad[0].files[0].path = "../../escape";
  bad[1].remove.push_back("/etc/passwd");
  bad[2].files[0].chunks[0].hash = "../../../chunk";
  bad[3].download[0].hash = "x/y";
  for (auto& plan : bad) {
    auto staged = download_and_stage(*client_, dirs_, v.manifest, plan, std::nullopt, nullptr, CancelFlag{});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind, ClientError::Kind::Integrity) << staged.error().text();
    EXPECT_FALSE(fs::exists(dirs_.download_dir));
  }
  EXPECT_TRUE(service_.requests_to("/cdn/chunks/").empty());
}

// manifest.json is read from disk, not validated: a path named twice would be built twice, at
// once, into one staging file.
TEST_F(DownloadStageTest, AManifestThatNamesAPathTwiceIsRefused) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  core::Manifest twice = v.manifest;
  twice.files.push_back(twice.files[1]);
  const std::set<std::string> bad = {"data/a.dat"};
  for (const auto& plan : {core::plan_update(std::nullopt, twice.files), core::plan_repair(twice.files, bad)}) {
    auto staged = download_and_stage(*client_, dirs_, twice, plan, std::nullopt, nullptr, CancelFlag{});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "integrity check failed: duplicate path \"data/a.dat\" in the update plan");
    EXPECT_FALSE(fs::exists(dirs_.download_dir));
  }
}

// Chunks and staged files are written by name below the download folder: a link in place of its
// chunk folder is refused, and one in place of the staging folder is replaced by a real folder.
TEST_F(DownloadStageTest, LinkedFoldersInTheDownloadFolderAreNeverWrittenThrough) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  const fs::path outside = dirs_.download_dir.parent_path().parent_path() / "outside";
  fs::create_directories(outside / "chunks");
  fs::create_directories(outside / "staging");
  fs::create_directories(dirs_.download_dir);
  fs::create_directory_symlink(outside / "staging", dirs_.download_dir / "staging");
  fs::create_directory_symlink(outside / "chunks", dirs_.download_dir / "chunks");
  auto refused = stage(v.manifest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "integrity check failed: unsafe path \"" +
                                        (dirs_.download_dir / "chunks").native() + "\" goes through a symbolic link");
  EXPECT_TRUE(fs::is_empty(outside / "chunks"));

  fs::remove(dirs_.download_dir / "chunks");
  auto staged = stage(v.manifest);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_TRUE(fs::is_empty(outside / "staging"));
  EXPECT_TRUE(fs::is_empty(outside / "chunks"));
  EXPECT_EQ(read_bytes(dirs_.download_dir / "staging/data/a.dat"), kBuild[1].content);
}

}  // namespace
}  // namespace playvane::client
