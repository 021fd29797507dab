// Faults that take a second launcher process (engine_fault_worker, the engine with its background
// tasks as the launcher runs it): killed with SIGKILL mid-install and started again, and two
// launchers on one library.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "apply_record.h"
#include "faults_fixture.h"
#include "manifest_in_a_folder.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::WorkerProcess;
using test::wait_until;
namespace fs = std::filesystem;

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
  // The first install stays in its download, under the game's lock, until the second launcher has
  // had its answer, however slowly that launcher starts on a busy machine.
  std::mutex held_lock;
  std::condition_variable held_cv;
  bool released = false;
  EngineOptions options = quiet_options();
  options.on_job_report = [&](const std::string&, const Job& job) {
    if (job.phase != "downloading") return;
    std::unique_lock lock(held_lock);
    held_cv.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
  };
  const auto release = [&] {
    {
      std::lock_guard lock(held_lock);
      released = true;
    }
    held_cv.notify_all();
  };
  struct ReleaseAtEnd {
    const std::function<void()>& release;
    ~ReleaseAtEnd() { release(); }
  };
  const std::function<void()> release_fn = release;
  const ReleaseAtEnd release_at_end{release_fn};
  auto engine = start_engine(options);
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

  release();
  ASSERT_TRUE(wait_idle(*engine, "demo"));
  auto g = game(*engine, "demo");
  EXPECT_FALSE(g->error) << *g->error;
  EXPECT_EQ(g->installed_version, "1");
  EXPECT_EQ(installed_files("demo"), as_map(build));
}

// A second launcher's update stopped half-way through its apply (a folder put where manifest.json
// stands makes its write fail once a.bin and run.sh have moved, as a kill at that moment would):
// the folder holds v2's files while manifest.json still names v1, and the staged update is still
// there. The next start must not offer that mix as installed and playable: it
// finishes the apply, and Play runs v2 over exactly v2's files.
TEST_F(FaultsTest, AnApplyStoppedHalfWayIsFinishedBeforeTheGameCanStart) {
  const fs::path played = tmp.path() / "played";
  const auto script = [&](const std::string& version) {
    return "#!/bin/sh\necho " + version + " > '" + played.string() + "'\n";
  };
  const std::vector<playvane::testing::FileSpec> v1 = {{"a.bin", playvane::testing::random_bytes(5000, 1)},
                                                       {"run.sh", script("1"), true},
                                                       {"zz/c.bin", playvane::testing::random_bytes(5000, 2)}};
  const std::vector<playvane::testing::FileSpec> v2 = {{"a.bin", playvane::testing::random_bytes(5000, 3)},
                                                       {"run.sh", script("2"), true},
                                                       {"zz/c.bin", playvane::testing::random_bytes(5000, 4)}};
  service.publish("demo", "1", v1, launch_options("run.sh"));
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    engine->shutdown();
  }
  service.publish("demo", "2", v2, launch_options("run.sh"));
  const auto d = dirs("demo");

  playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                   "\",\"libraries\":[\"" + library().string() +
                                                                   "\"],\"auto_download\":false}");
  {
    ::setenv("PLAYVANE_TEST_MANIFEST_IN_A_FOLDER", "1", 1);
    WorkerProcess other(data_dir(), "demo", tmp.path() / "other.out");
    ::unsetenv("PLAYVANE_TEST_MANIFEST_IN_A_FOLDER");
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.wait_exit(), 1) << other.output();
    EXPECT_NE(other.output().find((d.state_dir / "manifest.json").string()), std::string::npos) << other.output();
  }
  ASSERT_EQ(playvane::testing::read_bytes(d.install_dir / "run.sh"), script("2")) << "the apply never began";
  ASSERT_TRUE(fs::exists(d.download_dir / "staged.json"));
  ASSERT_TRUE(test::take_manifest_out_of_its_folder(d.state_dir));

  auto engine = start_engine();
  auto g = game(*engine, "demo");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->installed_version, "2");
  EXPECT_FALSE(g->staged_version);
  EXPECT_EQ(installed_files("demo"), as_map(v2));
  ASSERT_TRUE(play_game(engine, "demo"));
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_EQ(playvane::testing::read_bytes(played), "2\n");
  EXPECT_EQ(installed_files("demo"), as_map(v2));
}

// Play itself finishes an apply recorded and never ended in this run of the launcher (its apply
// failed half-way, so the table still shows the update staged), rather than start the mix.
TEST_F(FaultsTest, PlayFinishesAnApplyThatFailedHalfWay) {
  const fs::path played = tmp.path() / "played";
  const auto script = [&](const std::string& version) {
    return "#!/bin/sh\necho " + version + " > '" + played.string() + "'\n";
  };
  service.publish("demo", "1", {{"run.sh", script("1"), true}, {"zz/c.bin", "one"}}, launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  const std::vector<playvane::testing::FileSpec> v2 = {{"run.sh", script("2"), true}, {"zz/c.bin", "two"}};
  service.publish("demo", "2", v2, launch_options("run.sh"));
  const auto d = dirs("demo");
  // Staged while "running", then applied after the game's end: that apply stops after its moves,
  // where manifest.json is written and a folder stands in its place.
  engine->update_state([](EngineState& s) { find_game(s, "demo")->running = std::make_shared<RunningGame>(); });
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  engine->update_state([](EngineState& s) { find_game(s, "demo")->running.reset(); });
  {
    const test::ManifestInAFolderAtChangesMade stop;
    apply_staged_after_exit(engine, "demo");
  }
  ASSERT_TRUE(test::take_manifest_out_of_its_folder(d.state_dir));
  ASSERT_TRUE(game(*engine, "demo")->error);
  ASSERT_EQ(game(*engine, "demo")->staged_version, "2");
  ASSERT_TRUE(apply_recorded(d));

  ASSERT_TRUE(play_game(engine, "demo"));
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_EQ(playvane::testing::read_bytes(played), "2\n");
  auto g = game(*engine, "demo");
  EXPECT_EQ(g->installed_version, "2");
  EXPECT_FALSE(g->staged_version);
  EXPECT_EQ(installed_files("demo"), as_map(v2));
}

}  // namespace
}  // namespace playvane::engine
