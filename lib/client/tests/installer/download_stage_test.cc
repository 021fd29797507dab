#include "playvane/client/download_stage.h"

#include <atomic>

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace playvane::client {
namespace {

using fixture::chunk_requests;
using fixture::chunk_set;
using fixture::read_file;
using fixture::TempDir;
using fixture::TestFile;
using fixture::write_file;
using playvane::testing::FakeService;
using playvane::testing::PublishOptions;

PublishOptions small_chunks() {
  PublishOptions o;
  o.sizes = {2048, 8192, 32768};
  return o;
}

const std::vector<TestFile> kBuild = {
    {"bin/game", fixture::random_bytes(120000, 31), true},
    {"data/a.dat", fixture::random_bytes(90000, 32)},
    {"data/b.dat", fixture::random_bytes(60000, 33)},
};

class DownloadStageTest : public ::testing::Test {
 protected:
  Status<ClientError> stage(const core::Manifest& target, const std::optional<core::Manifest>& installed = std::nullopt,
                            const ProgressFn& progress = nullptr, const CancelFlag& cancel = {}) {
    return download_and_stage(*client_, dirs_, target, core::plan_update(installed, target.files), std::nullopt,
                              progress, cancel);
  }
  std::size_t stored() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dirs_.download_dir / "chunks", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  FakeService service_;
  std::shared_ptr<RemoteClient> client_ = fixture::client_for(service_);
  TempDir tmp_;
  GameDirs dirs_ = *game_dirs(tmp_ / "library", "demo");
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
  write_file(tmp / b, "12345");
  write_file(tmp / c, "xxxx");  // right length, damaged content: not re-fetched here
  const std::vector<core::ChunkDownload> list = {{a, 4, 9}, {b, 4, 9}, {c, 4, 9}};
  EXPECT_EQ(missing_chunks(tmp.path(), list), (std::vector<core::ChunkDownload>{{a, 4, 9}, {b, 4, 9}}));
}

TEST(StoreChunk, StoresCheckedBytesAndNothingOnAHashMismatch) {
  TempDir tmp;
  const std::string plain = fixture::random_bytes(5000, 1);
  const auto frame = *core::compress_chunk({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, 3);
  const std::string hash = core::blake3_hex(plain);
  ASSERT_TRUE(store_chunk(frame, hash, 5000, tmp / hash));
  EXPECT_EQ(read_file(tmp / hash), plain);
  EXPECT_FALSE(fs::exists(tmp / (hash + ".part")));

  const std::string other(64, '0');
  auto bad = store_chunk(frame, other, 5000, tmp / other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ClientError::Kind::Content);
  EXPECT_FALSE(fs::exists(tmp / other));
  EXPECT_FALSE(fs::exists(tmp / (other + ".part")));
}

TEST_F(DownloadStageTest, StagesTheBuildAndRecordsStagedJson) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  ASSERT_TRUE(stage(v.manifest));
  for (const auto& f : kBuild) EXPECT_EQ(read_file(dirs_.download_dir / "staging" / f.path), f.content);
  auto staged = read_staged(dirs_.download_dir);
  ASSERT_TRUE(staged && staged->has_value());
  EXPECT_EQ((*staged)->manifest, v.manifest);
  EXPECT_EQ((*staged)->build, (std::vector<std::string>{"bin/game", "data/a.dat", "data/b.dat"}));
  EXPECT_FALSE(fs::exists(dirs_.install_dir));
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
  service_.add_fault({.path_prefix = "/cdn/chunks/", .times = -1, .corrupt = true});
  auto staged = stage(v.manifest);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, ClientError::Kind::Content);
  EXPECT_EQ(staged.error().content.kind, core::ContentError::Kind::HashMismatch) << staged.error().text();
  EXPECT_EQ(stored(), 0u);
  EXPECT_FALSE(fs::exists(dirs_.download_dir / "staged.json"));
}

TEST_F(DownloadStageTest, AfterAFailurePartWayOnlyTheMissingChunksAreFetched) {
  const auto v = service_.publish("demo", "1", fixture::specs(kBuild), small_chunks());
  const std::string lost = v.manifest.files[2].chunks.back().hash;
  service_.add_fault({.path_prefix = "/cdn/chunks/" + lost, .times = -1, .status = 404});
  auto first = stage(v.manifest);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "not found: chunk");
  const std::size_t kept = stored();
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
  const std::size_t kept = stored();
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
  write_file(dirs_.download_dir / "chunks" / victim.hash, std::string(victim.size, '\0'));
  fs::remove(dirs_.download_dir / "staged.json");
  service_.clear_log();

  auto again = stage(v.manifest);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(chunk_requests(service_), (std::map<std::string, int>{{victim.hash, 1}}));
  EXPECT_EQ(read_file(dirs_.download_dir / "staging/data/a.dat"), kBuild[1].content);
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
  write_file(dirs_.install_dir / "data/a.dat", fixture::random_bytes(90000, 77));
  service_.clear_log();

  auto staged = download_and_stage(*client_, dirs_, v2.manifest, plan, std::nullopt, nullptr, CancelFlag{});
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(read_file(dirs_.download_dir / "staging/data/copy.dat"), kBuild[1].content);
  EXPECT_EQ(read_file(dirs_.download_dir / "staging/data/b.dat"), v2_files[2].content);
  auto record = **read_staged(dirs_.download_dir);
  EXPECT_EQ(record.build, (std::vector<std::string>{"data/b.dat", "data/copy.dat"}));
  EXPECT_FALSE(chunk_requests(service_).empty());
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

}  // namespace
}  // namespace playvane::client
