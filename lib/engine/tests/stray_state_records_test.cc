// Records a player's hand, or a launcher killed long ago, leaves in a library's state folder, on
// the library's own drive: an apply record with nothing staged, and a game's state folder without
// install.json (what an earlier launcher's uninstall, killed at its end, left: manifest.json and a
// lock), with an apply record or without. None is a game, nor blocks one: the start shows the
// library as it is, and the game installs afresh, verifies, plays and uninstalls.
#include <sys/stat.h>

#include "apply_record.h"
#include "jobs_fixture.h"
#include "playvane/engine/game_files.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

enum class Stray {
  RecordNothingStaged,       // demo installed whole; state/demo/applying, downloading/demo deleted by hand
  LeftoverState,             // no game installed; state/demo holds manifest.json and a lock only
  LeftoverStateAndRecord,    // the same, with an apply record
};

struct StrayCase {
  const char* name;
  Stray stray;

  friend void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }
};

class StrayStateRecordsTest : public JobsTest, public ::testing::WithParamInterface<StrayCase> {
 protected:
  static std::vector<FileSpec> build(std::uint64_t seed) {
    return {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data/a.bin", random_bytes(3000, seed)}};
  }
};

TEST_P(StrayStateRecordsTest, TheGameInstallsVerifiesAndUninstalls) {
  const Stray stray = GetParam().stray;
  service.publish("demo", "1", build(1), launch_options("run.sh"));
  const auto d = dirs("demo");
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    if (stray != Stray::RecordNothingStaged) {
      const std::string manifest = playvane::testing::read_bytes(d.state_dir / "manifest.json");
      ASSERT_TRUE(uninstall_game(engine, "demo", false));
      fs::create_directories(d.state_dir);
      playvane::testing::write_bytes(d.state_dir / "manifest.json", manifest);
      playvane::testing::write_bytes(d.state_dir / "lock", "");
    }
    engine->shutdown();
  }
  if (stray != Stray::LeftoverState) playvane::testing::write_bytes(apply_record_path(d), "{}");
  fs::remove_all(d.download_dir);

  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  if (stray != Stray::RecordNothingStaged) {
    ASSERT_FALSE(game(*engine, "demo")->installed) << "a leftover record counts as a game";
    const auto installed = run_job(engine, "demo", JobKind::Install);
    ASSERT_FALSE(installed) << *installed;
  }
  auto g = game(*engine, "demo");
  ASSERT_TRUE(g && g->installed);
  EXPECT_EQ(g->installed_version, "1");
  EXPECT_FALSE(g->folder_missing);
  const auto verified = run_job(engine, "demo", JobKind::Repair);
  ASSERT_FALSE(verified) << *verified;
  EXPECT_EQ(game(*engine, "demo")->notice, "Every file checked out.");
  EXPECT_EQ(installed_files("demo"), as_map(build(1)));
  EXPECT_FALSE(apply_recorded(d));
  const auto played = play_game(engine, "demo");
  ASSERT_TRUE(played) << played.error();
  ASSERT_TRUE(test::wait_until([&] { return !game(*engine, "demo")->running; }));
  const auto uninstalled = uninstall_game(engine, "demo", false);
  ASSERT_TRUE(uninstalled) << uninstalled.error();
  for (const auto& left : {d.install_dir, d.download_dir, d.state_dir}) {
    struct stat st {};
    EXPECT_NE(::lstat(left.c_str(), &st), 0) << left << " was left";
  }
}

INSTANTIATE_TEST_SUITE_P(Strays, StrayStateRecordsTest,
                         ::testing::Values(StrayCase{"RecordNothingStaged", Stray::RecordNothingStaged},
                                           StrayCase{"LeftoverState", Stray::LeftoverState},
                                           StrayCase{"LeftoverStateAndRecord", Stray::LeftoverStateAndRecord}),
                         [](const ::testing::TestParamInfo<StrayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
