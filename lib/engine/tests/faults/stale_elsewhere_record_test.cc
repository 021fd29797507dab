// A record that a game's folder, or the whole games folder, was once seen on another drive, left
// from a time the player kept it there (a link to a USB drive) and moved it back since: the
// launcher has seen the folder hold the game on the library's own drive since then. An update
// whose every path changes is killed after its apply's removals, so the game's folder, on the
// library's own drive, is empty with the apply record and the staged build there: the next start
// finishes it, as it does without the old record.
#include <sys/stat.h>

#include <csignal>

#include "apply_record.h"
#include "faults_fixture.h"
#include "playvane/client/folder_there.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::WorkerProcess;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

enum class OldRecord { GameFolder, GamesFolder };

struct StaleCase {
  const char* name;
  OldRecord record;

  friend void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }
};

class StaleElsewhereRecordTest : public FaultsTest, public ::testing::WithParamInterface<StaleCase> {
 protected:
  // Every path of build 1 changes in build 2: its apply removes them all before its first move.
  static std::vector<FileSpec> build(const std::string& version) {
    return {{"run-" + version + ".sh", "#!/bin/sh\nexit 0\n", true},
            {"data-" + version + "/a.bin", random_bytes(4000, version == "1" ? 1 : 2)}};
  }
};

TEST_P(StaleElsewhereRecordTest, AnUpdateKilledAfterItsRemovalsIsFinishedByTheStart) {
  const auto d = dirs("demo");
  service.publish("demo", "1", build("1"), launch_options("run-1.sh"));
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    engine->shutdown();
  }
  // What the scan wrote while the folder was on the player's other drive.
  const fs::path record = GetParam().record == OldRecord::GameFolder
                              ? client::folder_on_another_drive_record(d)
                              : client::games_on_another_drive_record(library());
  playvane::testing::write_bytes(record, "{}\n");
  {
    // The launcher sees the game whole on the library's own drive.
    auto engine = start_engine();
    ASSERT_TRUE(game(*engine, "demo") && game(*engine, "demo")->installed);
    EXPECT_FALSE(game(*engine, "demo")->folder_missing);
    engine->shutdown();
  }
  service.publish("demo", "2", build("2"), launch_options("run-2.sh"));
  playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                   "\",\"libraries\":[\"" + library().string() +
                                                                   "\"],\"auto_download\":false}");
  ::setenv("PLAYVANE_TEST_KILL_AT", "removals-made", 1);
  {
    WorkerProcess other(data_dir(), "demo", tmp.path() / "worker.out", "update");
    ::unsetenv("PLAYVANE_TEST_KILL_AT");
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.wait_exit(), 128 + SIGKILL) << other.output();
  }
  ASSERT_TRUE(apply_recorded(d));

  auto engine = start_engine();
  const auto g = game(*engine, "demo");
  ASSERT_TRUE(g && g->installed);
  EXPECT_EQ(g->installed_version, "2") << "the start did not finish the update";
  EXPECT_FALSE(g->folder_missing);
  EXPECT_TRUE(installed_files("demo") == as_map(build("2"))) << "build 2 is not what the folder holds";
  EXPECT_FALSE(apply_recorded(d));
}

INSTANTIATE_TEST_SUITE_P(Records, StaleElsewhereRecordTest,
                         ::testing::Values(StaleCase{"GameFolderOnceOnAnotherDrive", OldRecord::GameFolder},
                                           StaleCase{"GamesFolderOnceOnAnotherDrive", OldRecord::GamesFolder}),
                         [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
