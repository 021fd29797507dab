#include <thread>

#include "apply_record.h"
#include "jobs_fixture.h"
#include "playvane/client/atomic_write.h"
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
