// A full disk, on a real small file system (small_disk.h): the space check refuses a build that
// does not fit before anything is fetched, a disk that fills while an update downloads ends the
// job with the system's text and leaves the installed game and the chunk store whole, and an
// uninstall frees a game on a full disk whatever a stopped apply left.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <optional>

#include "apply_record.h"
#include "faults_fixture.h"
#include "playvane/client/atomic_write.h"
#include "playvane/engine/game_files.h"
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

// The space check passes, then another program fills the disk as the update's download begins:
// the job fails with the system's own no-space text, the installed version stays as it was byte
// for byte, no partial chunk is left behind, and once space is freed the update goes through.
TEST_F(FaultsTest, ADiskThatFillsMidUpdateKeepsTheInstalledGameAndLeavesNoPartialFile) {
  std::filesystem::create_directories(tmp.path() / "disk");
  SmallDisk disk(tmp.path() / "disk", 72);
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  auto v1 = many_chunks_build(6);
  service.publish("demo", "1", v1);
  const auto lib = disk.root() / "lib";
  // The download's first report comes after the space check and before any fetch, on the job's
  // own thread: filled there, the disk is full before the first chunk arrives, however fast the
  // service answers.
  std::atomic<bool> fill_at_download{false};
  EngineOptions options = quiet_options();
  options.on_job_report = [&](const std::string&, const Job& job) {
    if (job.phase == "downloading" && fill_at_download.exchange(false)) fill(disk.root() / "filler");
  };
  auto engine = engine_on(service.url(), lib, options);
  add_catalogue_game(*engine, "demo");
  const auto dirs = client::game_dirs(lib, "demo").value();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  ASSERT_EQ(files_under(dirs.install_dir), as_map(v1));

  auto v2 = v1;
  for (std::size_t i = 0; i < v2.size(); i += 2) v2[i].bytes = random_bytes(v2[i].bytes.size(), 900 + i);
  const auto p2 = service.publish("demo", "2", v2);
  fill_at_download = true;
  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Update));
  ASSERT_TRUE(wait_idle(*engine, "demo"));
  ASSERT_FALSE(fill_at_download) << "the update never reached its download";

  auto g = game(*engine, "demo");
  ASSERT_TRUE(g->error) << "the update was reported as done on a full disk";
  EXPECT_TRUE(g->error->starts_with("io: " + (dirs.download_dir / "chunks").string() + "/")) << *g->error;
  EXPECT_TRUE(g->error->ends_with(": No space left on device")) << *g->error;
  EXPECT_EQ(g->installed_version, "1");
  EXPECT_EQ(files_under(dirs.install_dir), as_map(v1));
  EXPECT_FALSE(std::filesystem::exists(dirs.download_dir / "staged.json"));
  EXPECT_EQ(half_written(dirs, p2.manifest), std::vector<std::string>{});

  std::filesystem::remove(disk.root() / "filler");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  EXPECT_EQ(game(*engine, "demo")->installed_version, "2");
  EXPECT_EQ(files_under(dirs.install_dir), as_map(v2));
  engine->shutdown();
}

// Where no small disk can be mounted, no write can grow a file either: the process may write no
// byte to a regular file (RLIMIT_FSIZE 0, its signal ignored), which fails a write as a full disk
// does, with EFBIG in place of ENOSPC. Put back when the scope ends.
class NoFileMayGrow {
 public:
  NoFileMayGrow() {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, before_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileMayGrow() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, old_handler_);
  }
  NoFileMayGrow(const NoFileMayGrow&) = delete;
  NoFileMayGrow& operator=(const NoFileMayGrow&) = delete;

 private:
  rlimit before_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// An apply stopped half-way: the update staged, the record of its apply written, one file of the
// new build moved in. Finishing it writes (the record, manifest.json), so on a full disk, or
// beside a staged.json cut short, the uninstall that finished it first failed and kept all three
// folders. It deletes instead, and the staged build's files go with the installed ones.
struct HalfAppliedCase {
  const char* name;
  const char* moved;  // the file of the new build moved into the game folder
  bool full_disk;
  bool staged_cut_short;

  friend void PrintTo(const HalfAppliedCase& c, std::ostream* os) { *os << c.name; }
};

class HalfAppliedUninstallTest : public FaultsTest, public ::testing::WithParamInterface<HalfAppliedCase> {};

TEST_P(HalfAppliedUninstallTest, FreesTheGame) {
  const HalfAppliedCase& c = GetParam();
  std::optional<SmallDisk> disk;
  if (c.full_disk) {
    std::filesystem::create_directories(tmp.path() / "disk");
    disk.emplace(tmp.path() / "disk", 72);
    if (!disk->mounted()) std::cout << "no small disk (" << disk->reason() << "): writes fail by RLIMIT_FSIZE\n";
  }
  const auto lib = disk && disk->mounted() ? disk->root() / "lib" : tmp.path() / "lib";
  auto engine = engine_on(service.url(), lib);
  ASSERT_NO_FATAL_FAILURE(install_demo_with_update_staged(engine));
  const auto d = client::game_dirs(lib, "demo").value();
  ASSERT_TRUE(client::write_atomic(apply_record_path(d), "{}"));
  std::filesystem::rename(d.download_dir / "staging" / c.moved, d.install_dir / c.moved);
  if (c.staged_cut_short) {
    const std::string staged = playvane::testing::read_bytes(d.download_dir / "staged.json");
    playvane::testing::write_bytes(d.download_dir / "staged.json", staged.substr(0, staged.size() / 2));
  }

  std::optional<NoFileMayGrow> no_growth;
  if (disk && disk->mounted()) {
    fill(disk->root() / "filler");
  } else if (c.full_disk) {
    no_growth.emplace();
  }
  const auto uninstalled = uninstall_game(engine, "demo", false);
  no_growth.reset();

  EXPECT_TRUE(uninstalled) << uninstalled.error();
  for (const auto& folder : {d.install_dir, d.download_dir, d.state_dir}) {
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  }
  EXPECT_FALSE(game(*engine, "demo")->installed);
  engine->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    StoppedApplies, HalfAppliedUninstallTest,
    ::testing::Values(HalfAppliedCase{"FullDiskAFileOnlyTheNewBuildHasMovedIn", "new.bin", true, false},
                      HalfAppliedCase{"StagedRecordCutShortAnUpdatedFileMovedIn", "a.bin", false, true}),
    [](const ::testing::TestParamInfo<HalfAppliedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
