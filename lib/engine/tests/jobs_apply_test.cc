#include <thread>

#include "apply_record.h"
#include "jobs_fixture.h"
#include "manifest_in_a_folder.h"
#include "playvane/client/atomic_write.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/snapshot.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

// The started script leaves at once; the process it spawned keeps the game's group alive.
constexpr const char* kLauncherScript = "#!/bin/sh\nsleep 600 &\nexit 0\n";

TEST_F(JobsTest, UpdateWaitsForTheRunningGameAndIsAppliedWhenItsGroupEnds) {
  std::vector<FileSpec> v1 = {{"bin/game.sh", kLauncherScript, true}, {"data.bin", random_bytes(6000, 1)}};
  service.publish("demo", "1", v1, launch_options("bin/game.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));

  ASSERT_TRUE(play_game(engine, "demo"));
  auto handle = game(*engine, "demo")->running;
  ASSERT_TRUE(handle);
  const RunRecord record = [&] { std::lock_guard l(handle->record_lock); return handle->record; }();
  // The script has exited and been reaped; its child keeps the group going.
  ASSERT_TRUE(wait_until([&] { std::lock_guard l(handle->child_lock); return !handle->child.has_value(); }));
  EXPECT_TRUE(group_alive(record.group));
  EXPECT_TRUE(game(*engine, "demo")->running);
  EXPECT_TRUE(fs::exists(dirs("demo").state_dir / "running.json"));

  auto v2 = v1;
  v2[1].bytes = random_bytes(6000, 2);
  service.publish("demo", "2", v2, launch_options("bin/game.sh"));
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  auto g = game(*engine, "demo");
  EXPECT_EQ(g->notice, "Version 2 is ready. It installs when you close the game.");
  EXPECT_EQ(g->staged_version, "2");
  EXPECT_EQ(g->installed_version, "1");
  EXPECT_EQ(snapshot_game(*g).status, "staged");
  EXPECT_EQ(installed_files("demo"), as_map(v1));

  ASSERT_TRUE(force_close_game(*engine, "demo"));
  ASSERT_TRUE(wait_until([&] { return game(*engine, "demo")->installed_version == "2"; }));
  g = game(*engine, "demo");
  EXPECT_FALSE(g->running);
  EXPECT_FALSE(g->staged_version);
  EXPECT_FALSE(g->notice);
  EXPECT_FALSE(g->error);
  EXPECT_FALSE(g->job);
  EXPECT_EQ(installed_files("demo"), as_map(v2));
  EXPECT_FALSE(fs::exists(dirs("demo").state_dir / "running.json"));
  EXPECT_FALSE(fs::exists(dirs("demo").download_dir));
}

TEST_F(JobsTest, CloseSetsClosingAndTheWatcherClearsItWhenTheGameEnds) {
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexec sleep 600\n", true}}, launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  EXPECT_EQ(close_game(*engine, "demo").error(), "The game isn't running.");
  ASSERT_TRUE(play_game(engine, "demo"));
  EXPECT_EQ(play_game(engine, "demo").error(), "Already running.");
  ASSERT_TRUE(close_game(*engine, "demo"));
  EXPECT_TRUE(game(*engine, "demo")->closing_since);
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_FALSE(game(*engine, "demo")->closing_since);
}

TEST_F(JobsTest, AnUnsafeLaunchPathIsNeverStarted) {
  service.publish("demo", "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  engine->update_state([](EngineState& s) { find_game(s, "demo")->launch = "../../outside.sh"; });
  auto started = play_game(engine, "demo");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("unsafe launch path"), std::string::npos) << started.error();
  EXPECT_FALSE(game(*engine, "demo")->running);
}

// The launch path is fine as text, but a link on the way or at the end leads to a program outside
// the game folder: Play refuses, and the program never runs.
TEST_F(JobsTest, ALaunchFileReachedThroughALinkIsNeverStarted) {
  const fs::path outside = tmp.path() / "outside";
  const fs::path ran = tmp.path() / "outside-ran";
  playvane::testing::write_bytes(outside / "run.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::permissions(outside / "run.sh", fs::perms::owner_all);
  struct Case {
    const char* launch;
    const char* link;  // replaced by a link to `outside` (a folder) or to outside/run.sh (a file)
    bool to_folder;
  };
  for (const Case& c : {Case{"run.sh", "run.sh", false}, Case{"bin/run.sh", "bin", true}}) {
    SCOPED_TRACE(c.launch);
    const std::string slug = c.to_folder ? "folder-link" : "file-link";
    service.publish(slug, "1", {{c.launch, "#!/bin/sh\nexit 0\n", true}}, launch_options(c.launch));
    auto engine = start_engine();
    add_catalogue_game(*engine, slug);
    ASSERT_FALSE(run_job(engine, slug, JobKind::Install));
    const fs::path at = dirs(slug).install_dir / c.link;
    fs::remove_all(at);
    fs::create_symlink(c.to_folder ? outside : outside / "run.sh", at);

    auto started = play_game(engine, slug);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Couldn't start " + (dirs(slug).install_dir / c.launch).string() +
                                   ": unsafe launch path \"" + c.launch + "\" goes through a symbolic link");
    EXPECT_FALSE(game(*engine, slug)->running);
    EXPECT_FALSE(fs::exists(dirs(slug).state_dir / "running.json"));
  }
  EXPECT_FALSE(fs::exists(ran));
}

// A started game holds the standard streams and nothing else of the launcher's: here a pipe the
// launcher left open without close-on-exec.
TEST_F(JobsTest, AStartedGameInheritsOnlyTheStandardStreams) {
  const fs::path listing = tmp.path() / "fds.txt";
  const std::string script = "#!/bin/sh\nls /proc/self/fd > '" + listing.string() + ".tmp'\nmv '" +
                             listing.string() + ".tmp' '" + listing.string() + "'\n";
  service.publish("demo", "1", {{"run.sh", script, true}}, launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  int leaked[2] = {-1, -1};
  ASSERT_EQ(::pipe(leaked), 0);
  auto started = play_game(engine, "demo");
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_until([&] { return fs::exists(listing); }));
  // 3 is the listing's own handle on /proc/self/fd.
  EXPECT_EQ(playvane::testing::read_bytes(listing), "0\n1\n2\n3\n");
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
}

TEST_F(JobsTest, RepairFixesADamagedFileAndReportsStrays) {
  std::vector<FileSpec> v1 = {{"a.bin", random_bytes(5000, 1)}, {"b.bin", random_bytes(5000, 2)},
                              {"sub/c.bin", random_bytes(5000, 3)}};
  service.publish("demo", "1", v1);
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));

  ASSERT_FALSE(run_job(engine, "demo", JobKind::Repair));
  EXPECT_EQ(game(*engine, "demo")->notice, "Every file checked out.");

  const fs::path install = dirs("demo").install_dir;
  playvane::testing::write_bytes(install / "b.bin", random_bytes(5000, 99));  // damaged
  playvane::testing::write_bytes(install / "notes.txt", "mine");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Repair));
  EXPECT_EQ(game(*engine, "demo")->notice,
            "Repaired 1 file. 1 other file in the folder isn't part of the game (notes.txt). It was left alone.");
  auto files = installed_files("demo");
  EXPECT_EQ(files.erase("notes.txt"), 1u);
  EXPECT_EQ(files, as_map(v1));
}

TEST(RepairNotice, CountsAndLists) {
  EXPECT_EQ(repair_notice_text(0, {}), "Every file checked out.");
  EXPECT_EQ(repair_notice_text(3, {}), "Repaired 3 files.");
  EXPECT_EQ(repair_notice_text(0, {"a", "b", "c", "d", "e"}),
            "Every file checked out. 5 other files in the folder aren't part of the game (a, b, c and 2 more). "
            "They were left alone.");
  EXPECT_EQ(repair_notice_text(2, {"a", "b", "c"}),
            "Repaired 2 files. 3 other files in the folder aren't part of the game (a, b, c). They were left alone.");
}

// v1 installed, v2 staged, the apply stopped after its first move (the launcher killed), then v3
// published: the next job must end with exactly v3's files.
TEST_F(JobsTest, AnInterruptedApplyIsFinishedBeforeTheNextJobPlans) {
  const std::string a1 = random_bytes(4000, 1), a2 = random_bytes(4000, 2);
  std::vector<FileSpec> v1 = {{"a.bin", a1}, {"b.bin", random_bytes(4000, 3)}, {"x.bin", random_bytes(4000, 4)}};
  std::vector<FileSpec> v2 = {{"a.bin", a2}, {"b.bin", random_bytes(4000, 5)}};
  std::vector<FileSpec> v3 = {{"a.bin", a1}, {"b.bin", random_bytes(4000, 6)}, {"x.bin", v1[2].bytes}};
  service.publish("demo", "1", v1);
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));

  // Stage v2 without applying it: the game counts as running for this job.
  service.publish("demo", "2", v2);
  engine->update_state([](EngineState& s) { find_game(s, "demo")->running = std::make_shared<RunningGame>(); });
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  engine->update_state([](EngineState& s) { find_game(s, "demo")->running.reset(); });
  const auto d = dirs("demo");
  auto staged = client::read_staged(d.download_dir);
  ASSERT_TRUE(staged && staged->has_value());
  ASSERT_EQ((*staged)->remove, std::vector<std::string>{"x.bin"});
  ASSERT_EQ((*staged)->build.front(), "a.bin");

  // What an apply had done when it was stopped after its first move: the record of its start,
  // the removal, one file moved; manifest.json still names v1.
  ASSERT_TRUE(client::write_atomic(apply_record_path(d), "{}"));
  fs::remove(d.install_dir / "x.bin");
  fs::rename(d.download_dir / "staging" / "a.bin", d.install_dir / "a.bin");

  service.publish("demo", "3", v3);
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  EXPECT_EQ(game(*engine, "demo")->installed_version, "3");
  EXPECT_EQ(installed_files("demo"), as_map(v3));
  EXPECT_FALSE(fs::exists(apply_record_path(d)));
}

// A repair stopped while it applies (a folder put where manifest.json stands makes its write fail
// once a.bin and zz/c.bin have moved, as a kill would), the branch moved on, the launcher started
// again: once the recorded apply is finished, whether by the start's library scan or (with another
// launcher holding the game during the scan) by the next job, the game shows no staged update and
// its files are exactly v1.
TEST_F(JobsTest, ARepairStoppedMidApplyLeavesNoStagedUpdateBehind) {
  const std::vector<FileSpec> v1 = {{"a.bin", random_bytes(4000, 1)}, {"zz/c.bin", random_bytes(4000, 2)}};
  const std::vector<std::string> slugs = {"by-scan", "by-job"};
  auto engine = start_engine();
  for (const auto& slug : slugs) {
    service.publish(slug, "1", v1);
    add_catalogue_game(*engine, slug);
    ASSERT_FALSE(run_job(engine, slug, JobKind::Install));
    const auto d = dirs(slug);
    playvane::testing::write_bytes(d.install_dir / "a.bin", random_bytes(4000, 9));  // damaged
    playvane::testing::write_bytes(d.install_dir / "zz/c.bin", random_bytes(4000, 8));  // damaged
    std::optional<std::string> error;
    {
      const test::ManifestInAFolderAtChangesMade stop;
      error = run_job(engine, slug, JobKind::Repair);
    }
    ASSERT_TRUE(test::take_manifest_out_of_its_folder(d.state_dir));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find((d.state_dir / "manifest.json").string()), std::string::npos) << *error;
    ASSERT_TRUE(fs::exists(repair_download_dirs(d).download_dir / "staged.json"));
    ASSERT_EQ(playvane::testing::read_bytes(d.install_dir / "a.bin"), v1[0].bytes) << "the apply never began";
    service.publish(slug, "2", {{"a.bin", random_bytes(4000, 3)}});
  }
  engine->shutdown();

  std::optional<client::GameLock> other_launcher;
  {
    auto held = client::lock_game(dirs("by-job").state_dir);
    ASSERT_TRUE(held);
    other_launcher.emplace(std::move(held).value());
  }
  auto again = start_engine();
  other_launcher.reset();
  for (const auto& slug : slugs) {
    SCOPED_TRACE(slug);
    ASSERT_FALSE(run_job(again, slug, JobKind::Repair));
    auto g = game(*again, slug);
    EXPECT_EQ(g->installed_version, "1");
    EXPECT_FALSE(g->staged_version);
    EXPECT_NE(snapshot_game(*g).status, "staged");
    EXPECT_EQ(installed_files(slug), as_map(v1));
    EXPECT_FALSE(fs::exists(dirs(slug).download_dir));
    EXPECT_FALSE(fs::exists(apply_record_path(dirs(slug))));
  }
}

TEST_F(JobsTest, SwitchChannelChecksAndRewritesInstallJson) {
  service.publish("demo", "1", {{"a.bin", random_bytes(3000, 1)}});
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo", "stable", {"beta"});
  EXPECT_EQ(switch_channel(*engine, "nope", "beta").error(), "Unknown game");
  EXPECT_EQ(switch_channel(*engine, "demo", "Beta").error(), "No Beta branch for this game");
  EXPECT_TRUE(switch_channel(*engine, "demo", "beta"));  // not installed: only the table
  EXPECT_FALSE(fs::exists(dirs("demo").state_dir));
  ASSERT_TRUE(switch_channel(*engine, "demo", "stable"));
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  engine->update_state([](EngineState& s) { find_game(s, "demo")->job = Job{}; });
  EXPECT_EQ(switch_channel(*engine, "demo", "beta").error(), "Wait for the current download to finish.");
  engine->update_state([](EngineState& s) { find_game(s, "demo")->job.reset(); });
  ASSERT_TRUE(switch_channel(*engine, "demo", "beta"));
  auto g = game(*engine, "demo");
  EXPECT_EQ(g->channel, "beta");
  EXPECT_FALSE(g->latest);
  EXPECT_FALSE(g->plan);
  auto state = client::read_install_state(dirs("demo").state_dir);
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ((*state)->channel, "beta");
  EXPECT_EQ((*state)->name, "demo");
}

}  // namespace
}  // namespace playvane::engine
