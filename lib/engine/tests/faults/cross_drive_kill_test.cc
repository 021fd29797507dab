// A launcher killed while its update copies files to the drive the player moved the game to
// (games/demo a link to a folder on a tmpfs). The tmpfs needs the namespace of
// testing/in_own_mount_namespace.sh (ctest runs this there); elsewhere it skips.
#include <sys/resource.h>

#include <csignal>

#include "apply_record.h"
#include "faults_fixture.h"
#include "playvane/testing/tmpfs_mount.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::WorkerProcess;
using test::wait_until;
namespace fs = std::filesystem;

// The file size limit of the processes started while it lives: a process that writes past it is
// killed by SIGXFSZ, there and then, as by a kill -9 at that write.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
};

// The second launcher applies the staged update into the game's folder on the other drive and is
// killed half-way through copying big.bin, after a.bin was copied into place and before run.sh:
// the folder is part v1, part v2, with a cut temporary beside them. The next start finishes the
// apply: the folder holds exactly v2, the link is still a link, and Play runs v2.
TEST_F(FaultsTest, KilledWhileCopyingToAnotherDriveTheNextStartFinishesTheUpdate) {
  const fs::path played = tmp.path() / "played";
  const auto build = [&](const std::string& version) {
    const std::uint64_t seed = version == "1" ? 1 : 2;
    return std::vector<playvane::testing::FileSpec>{
        {"a.bin", playvane::testing::random_bytes(5000, seed)},
        {"big.bin", playvane::testing::random_bytes(3 << 20, 10 + seed)},
        {"run.sh", "#!/bin/sh\necho " + version + " > '" + played.string() + "'\n", true}};
  };
  service.publish("demo", "1", build("1"), launch_options("run.sh"));
  const auto d = dirs("demo");
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    // Staged while the game counts as running, so that the apply is left for the second launcher.
    service.publish("demo", "2", build("2"), launch_options("run.sh"));
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running = std::make_shared<RunningGame>(); });
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
    ASSERT_EQ(game(*engine, "demo")->staged_version, "2");
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running.reset(); });
    engine->shutdown();
  }
  const fs::path drive2 = tmp.path() / "drive2";
  fs::create_directories(drive2);
  playvane::testing::TmpfsMount mount(drive2);
  if (!mount.mounted()) GTEST_SKIP() << mount.error();
  const fs::path moved = drive2 / "demo";
  fs::copy(d.install_dir, moved, fs::copy_options::recursive);
  fs::remove_all(d.install_dir);
  fs::create_symlink(moved, d.install_dir);

  playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                   "\",\"libraries\":[\"" + library().string() +
                                                                   "\"],\"auto_download\":false}");
  {
    std::optional<WorkerProcess> other;
    {
      const FileSizeLimit limit(1 << 20);
      other.emplace(data_dir(), "demo", tmp.path() / "other.out");
    }
    ASSERT_TRUE(other->started());
    ASSERT_EQ(other->wait_exit(), 128 + SIGXFSZ) << other->output();
  }
  ASSERT_TRUE(apply_recorded(d));
  const auto mixed = files_under(moved);
  EXPECT_EQ(mixed.at("a.bin"), build("2")[0].bytes);
  EXPECT_EQ(mixed.at("run.sh"), build("1")[2].bytes);
  EXPECT_EQ(mixed.size(), 4u) << "no temporary was left by the kill";

  auto engine = start_engine();
  auto g = game(*engine, "demo");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->installed_version, "2");
  EXPECT_FALSE(g->staged_version);
  EXPECT_FALSE(apply_recorded(d));
  EXPECT_TRUE(fs::is_symlink(d.install_dir));
  EXPECT_EQ(files_under(moved), as_map(build("2")));
  ASSERT_TRUE(play_game(engine, "demo"));
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_EQ(playvane::testing::read_bytes(played), "2\n");
}

}  // namespace
}  // namespace playvane::engine
