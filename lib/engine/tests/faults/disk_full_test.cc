// A full disk, on a real small file system (small_disk.h): the space check refuses a build that
// does not fit before anything is fetched, and a disk that fills while an update downloads ends
// the job with the system's text and leaves the installed game and the chunk store whole.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "faults_fixture.h"
#include "small_disk.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::SmallDisk;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;

constexpr std::uint64_t kMargin = 64ull << 20;  // the space check's margin above the build

std::string mb(std::uint64_t bytes) { return std::to_string(bytes / 1'000'000); }

// Writes zeros into `file` until the disk is full.
void fill(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(64 << 10, '\0');
  std::size_t size = block.size();
  while (size > 0) {
    if (::write(fd, block.data(), size) < 0) size /= 2;
  }
  ::close(fd);
}

// The build needs the margin and more; the disk has 16 MiB. The page's disk-space sentence, with
// the sizes the check saw, and nothing fetched or written into the game folder.
TEST_F(FaultsTest, ABuildThatDoesNotFitIsRefusedBeforeAnyDownload) {
  std::filesystem::create_directories(tmp.path() / "disk");
  SmallDisk disk(tmp.path() / "disk", 16);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const std::vector<FileSpec> build = {{"data/a.bin", random_bytes(300000, 1)}, {"data/b.bin", random_bytes(5000, 2)}};
  const auto published = service.publish("demo", "1", build);
  const auto lib = disk.root() / "lib";
  auto engine = engine_on(service.url(), lib);
  add_catalogue_game(*engine, "demo");

  auto error = run_job(engine, "demo", JobKind::Install);
  ASSERT_TRUE(error) << "an install that cannot fit was reported as done";
  std::uint64_t need = kMargin;
  for (const auto& f : published.manifest.files) need += f.size;
  std::map<std::string, std::uint64_t> chunks;
  for (const auto& f : published.manifest.files)
    for (const auto& c : f.chunks) chunks[c.hash] = c.size;
  for (const auto& [hash, size] : chunks) need += size;
  struct statfs st {};
  ASSERT_EQ(::statfs(lib.c_str(), &st), 0);
  const std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  EXPECT_EQ(*error, "Not enough disk space. This needs " + mb(need) + " MB and " + mb(available) + " MB is free.");
  EXPECT_TRUE(service.requests_to("/cdn/chunks/").empty());
  const auto dirs = client::game_dirs(lib, "demo").value();
  EXPECT_EQ(files_under(dirs.install_dir), (std::map<std::string, std::string>{}));
  EXPECT_EQ(chunk_files(dirs), std::set<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dirs.download_dir / "staged.json"));
  engine->shutdown();
}

// The space check passes, then another program fills the disk while the update downloads: the
// job fails with the system's own no-space text, the installed version stays as it was byte for
// byte, no partial chunk is left behind, and once space is freed the update goes through.
TEST_F(FaultsTest, ADiskThatFillsMidUpdateKeepsTheInstalledGameAndLeavesNoPartialFile) {
  std::filesystem::create_directories(tmp.path() / "disk");
  SmallDisk disk(tmp.path() / "disk", 72);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  auto v1 = many_chunks_build(6);
  service.publish("demo", "1", v1);
  const auto lib = disk.root() / "lib";
  auto engine = engine_on(service.url(), lib);
  add_catalogue_game(*engine, "demo");
  const auto dirs = client::game_dirs(lib, "demo").value();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  ASSERT_EQ(files_under(dirs.install_dir), as_map(v1));

  auto v2 = v1;
  for (std::size_t i = 0; i < v2.size(); i += 2) v2[i].bytes = random_bytes(v2[i].bytes.size(), 900 + i);
  const auto p2 = service.publish("demo", "2", v2);
  service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(20)));
  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Update));
  ASSERT_TRUE(wait_until([&] { auto g = game(*engine, "demo"); return g && g->job && g->job->phase == "downloading"; }));
  fill(disk.root() / "filler");
  ASSERT_TRUE(wait_idle(*engine, "demo"));

  auto g = game(*engine, "demo");
  ASSERT_TRUE(g->error) << "the update was reported as done on a full disk";
  EXPECT_TRUE(g->error->starts_with("io: " + (dirs.download_dir / "chunks").string() + "/")) << *g->error;
  EXPECT_TRUE(g->error->ends_with(": No space left on device")) << *g->error;
  EXPECT_EQ(g->installed_version, "1");
  EXPECT_EQ(files_under(dirs.install_dir), as_map(v1));
  EXPECT_FALSE(std::filesystem::exists(dirs.download_dir / "staged.json"));
  EXPECT_EQ(half_written(dirs, p2.manifest), std::vector<std::string>{});

  service.clear_faults();
  std::filesystem::remove(disk.root() / "filler");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  EXPECT_EQ(game(*engine, "demo")->installed_version, "2");
  EXPECT_EQ(files_under(dirs.install_dir), as_map(v2));
  engine->shutdown();
}

}  // namespace
}  // namespace playvane::engine
