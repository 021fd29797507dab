// Faults that take a second launcher process (engine_fault_worker, the engine with its background
// tasks as the launcher runs it): killed with SIGKILL mid-install and started again, and two
// launchers on one library.
#include "faults_fixture.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::WorkerProcess;
using test::wait_until;

// A launcher killed while it downloads: the next start finds the claimed game, the install
// resumes from the chunks on disk (fetching only the others, each once) and the game's files are
// byte for byte the build's.
TEST_F(FaultsTest, KilledMidInstallTheNextStartFindsTheGameAndResumes) {
  const auto build = many_chunks_build();
  const auto published = service.publish("demo", "1", build);
  const auto all = chunk_hashes(published.manifest);
  service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(20)));
  playvane::testing::write_bytes(data_dir() / "settings.json",
                                 "{\"api_url\":\"" + service.url() + "\",\"libraries\":[\"" + library().string() + "\"]}");

  {
    WorkerProcess first(data_dir(), "demo", tmp.path() / "first.out");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_until([&] { return chunk_files(dirs("demo")).size() >= 20; }))
        << "no chunk was stored: " << first.output();
    first.kill();
    EXPECT_EQ(first.output(), "found absent\n");
  }
  const auto kept = chunk_files(dirs("demo"));
  std::set<std::string> whole;
  for (const auto& h : all)
    if (kept.contains(h)) whole.insert(h);
  ASSERT_LT(whole.size(), all.size()) << "every chunk was stored before the kill";
  EXPECT_FALSE(std::filesystem::exists(dirs("demo").state_dir / "manifest.json"));

  service.clear_faults();
  service.clear_log();
  WorkerProcess again(data_dir(), "demo", tmp.path() / "again.out");
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.wait_exit(), 0) << again.output();
  EXPECT_EQ(again.output(), "found installed\ndone 1\n");
  std::multiset<std::string> fetched;
  for (const auto& r : service.requests_to("/cdn/chunks/")) {
    fetched.insert(r.path.substr(std::string("/cdn/chunks/").size(), 64));
  }
  std::multiset<std::string> missing;
  for (const auto& h : all)
    if (!whole.contains(h)) missing.insert(h);
  EXPECT_EQ(fetched, missing);
  EXPECT_EQ(installed_files("demo"), as_map(build));
  EXPECT_FALSE(std::filesystem::exists(dirs("demo").download_dir));
}

// A second launcher on the same library asks to install the game this one is installing: its job
// fails with the busy text, and the first install ends with the build's files.
TEST_F(FaultsTest, ASecondLauncherOnTheSameLibraryGetsTheBusyText) {
  const auto build = many_chunks_build();
  service.publish("demo", "1", build);
  // Slow enough that the first install is still downloading when the second launcher has started.
  service.add_fault(delay_fault("/cdn/chunks/", -1, std::chrono::milliseconds(50)));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Install));
  ASSERT_TRUE(wait_until([&] { auto g = game(*engine, "demo"); return g && g->job && g->job->phase == "downloading"; }));

  // Its own data folder, the same library.
  const auto other_data = tmp.path() / "other-data";
  playvane::testing::write_bytes(other_data / "settings.json",
                                 "{\"api_url\":\"" + service.url() + "\",\"libraries\":[\"" + library().string() + "\"]}");
  WorkerProcess other(other_data, "demo", tmp.path() / "other.out");
  ASSERT_TRUE(other.started());
  EXPECT_EQ(other.wait_exit(), 1) << other.output();
  EXPECT_EQ(other.output(),
            "found installed\nerror demo is being changed by another Playvane on this computer. Try again when it's "
            "done.\n");
  EXPECT_TRUE(game(*engine, "demo")->job) << "the first install ended before the second launcher asked";

  service.clear_faults();
  ASSERT_TRUE(wait_idle(*engine, "demo"));
  auto g = game(*engine, "demo");
  EXPECT_FALSE(g->error) << *g->error;
  EXPECT_EQ(g->installed_version, "1");
  EXPECT_EQ(installed_files("demo"), as_map(build));
}

}  // namespace
}  // namespace playvane::engine
