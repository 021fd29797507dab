// An uninstall killed (SIGKILL) at each of its steps, of a game the player moved elsewhere and
// linked from games/<slug>, or whose folder the player deleted by hand: the next start finishes
// the uninstall, and what the link led to, the player's copy, is never touched.
#include <sys/stat.h>

#include <csignal>

#include "faults_fixture.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::WorkerProcess;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

// lstat does not follow links, so a link at games/<slug> counts as present even when what it
// points to is gone, and a link the uninstall leaves behind fails the checks.
bool there(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The parameter is the step name the worker reads from PLAYVANE_TEST_KILL_AT.
class KilledLinkedUninstallTest : public FaultsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledLinkedUninstallTest, AFolderDeletedByHandLeavesNothing) {
  const std::string step = GetParam();
  const std::vector<FileSpec> v1 = {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data/a.bin", random_bytes(3000, 1)}};
  service.publish("demo", "1", v1, launch_options("run.sh"));
  const auto d = dirs("demo");
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    engine->shutdown();
  }
  // The player deletes the installed folder by hand, so the killed uninstall meets a game whose
  // folder is already missing.
  fs::remove_all(d.install_dir);
  playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                   "\",\"libraries\":[\"" + library().string() +
                                                                   "\"],\"auto_download\":false}");
  ::setenv("PLAYVANE_TEST_KILL_AT", step.c_str(), 1);
  {
    // The kill variable is set just before the worker starts and cleared right after, so only that
    // process inherits it and the engines started later run to the end.
    WorkerProcess other(data_dir(), "demo", tmp.path() / "worker.out", "uninstall");
    ::unsetenv("PLAYVANE_TEST_KILL_AT");
    ASSERT_TRUE(other.started());
    // 128 + SIGKILL (9) gives 137, the exit status expected for a worker that died at the named
    // step; any other status means it finished or failed first.
    ASSERT_EQ(other.wait_exit(), 128 + SIGKILL) << "not killed at " << step << ": " << other.output();
  }
  auto engine = start_engine();
  const auto g = game(*engine, "demo");
  // g may be null once the game is dropped, so the check is only that it is not shown installed.
  EXPECT_FALSE(g && g->installed) << "shown installed";
  ASSERT_TRUE(wait_uninstall_ended(*engine, "demo")) << "the killed uninstall was not finished";
  // The list includes the library's state marker .demo.uninstalled, which must also be gone once
  // the uninstall is finished.
  for (const auto& left : {d.install_dir, d.download_dir, d.state_dir, library() / "state" / ".demo.uninstalled"}) {
    EXPECT_FALSE(there(left)) << left << " was left";
  }
  add_catalogue_game(*engine, "demo");
  // run_job's result is empty on success, so a value here is the refusal text, printed with the
  // failure.
  const auto again = run_job(engine, "demo", JobKind::Install);
  EXPECT_FALSE(again) << *again;
}

TEST_P(KilledLinkedUninstallTest, TheLinksTargetStays) {
  const std::string step = GetParam();
  const std::vector<FileSpec> v1 = {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data/a.bin", random_bytes(3000, 1)}};
  service.publish("demo", "1", v1, launch_options("run.sh"));
  const auto d = dirs("demo");
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    engine->shutdown();
  }
  // The player's copy elsewhere, with a save of theirs, linked from the game's folder.
  const fs::path copy = tmp.path() / "elsewhere" / "demo";
  fs::create_directories(copy.parent_path());
  fs::rename(d.install_dir, copy);
  playvane::testing::write_bytes(copy / "save.dat", "mine");
  fs::create_symlink(copy, d.install_dir);
  // This snapshot, save.dat included, is what the copy must still hold byte for byte after the
  // killed uninstall is finished.
  const auto before = files_under(copy);

  playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                   "\",\"libraries\":[\"" + library().string() +
                                                                   "\"],\"auto_download\":false}");
  ::setenv("PLAYVANE_TEST_KILL_AT", step.c_str(), 1);
  {
    WorkerProcess other(data_dir(), "demo", tmp.path() / "worker.out", "uninstall");
    ::unsetenv("PLAYVANE_TEST_KILL_AT");
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.wait_exit(), 128 + SIGKILL) << "not killed at " << step << ": " << other.output();
  }

  auto engine = start_engine();
  const auto g = game(*engine, "demo");
  EXPECT_FALSE(g && g->installed) << "shown installed";
  ASSERT_TRUE(wait_uninstall_ended(*engine, "demo")) << "the killed uninstall was not finished";
  // Comparing whole maps catches removed, added or rewritten files inside the link's target.
  EXPECT_TRUE(files_under(copy) == before) << "the player's copy was changed";
  for (const auto& left : {d.install_dir, d.download_dir, d.state_dir, library() / "state" / ".demo.uninstalled"}) {
    EXPECT_FALSE(there(left)) << left << " was left";
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledLinkedUninstallTest,
                         ::testing::Values("mark-written", "folder-deleted", "download-deleted", "state-moved-aside"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace playvane::engine
