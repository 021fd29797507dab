// The end of a game this launcher watched, when a launcher of another user shares the library and
// plays the game as soon as it judges it ended: its record and its game's files are then its own.
#include <gtest/gtest.h>

#include <signal.h>

#include "apply_record.h"
#include "scan_fixture.h"

namespace playvane::engine {
namespace {

using namespace test;

// This launcher's game ends, and another user's launcher on this machine and library judges it
// ended and plays it before this launcher's watcher has brought running.json in line: before the
// record of the ended game is deleted, or after, while the staged update's apply is about to
// begin. The other launcher quits leaving its game running. Its record stays, Play here starts no
// second copy, and a staged update waits with the game's files as they were. Once the other game
// ends, the update goes in and Play starts the game here.
TEST_F(ScanTest, AGameAnotherUsersLauncherPlaysOnceThisOnesEndedKeepsItsRecordAndFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a launcher as another user";
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  if (!command_works(as_nobody + " test -x " PLAYVANE_OTHER_LAUNCHER)) {
    GTEST_SKIP() << "the program is out of nobody's reach";
  }
  struct Row {
    const char* name;
    EngineOptions::HoldPoint other_plays_at;  // where this launcher is held while the other one plays
    bool update_staged;
  };
  const Row rows[] = {
      {"before the ended game's record goes", EngineOptions::HoldPoint::RecordAfterExit, false},
      {"before the ended game's record goes, an update staged", EngineOptions::HoldPoint::RecordAfterExit, true},
      {"once the ended game's record went, before the staged update's apply", EngineOptions::HoldPoint::ApplyAfterExit,
       true},
  };
  ASSERT_NO_FATAL_FAILURE(install_demo());
  // The library and the other launcher's data folder, open to everyone.
  fs::permissions(tmp.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const fs::path other_data = other_launcher_data();
  const fs::path launch_file = dirs("demo").install_dir / "run.sh";
  int version = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HoldAt held(row.other_plays_at);
    EngineOptions options = quiet_options();
    options.hold_at = held.hook();
    auto engine = start_engine(options);
    ASSERT_TRUE(play_game(engine, "demo"));
    KillGroupAtEnd kill_mine(game(*engine, "demo")->running->record.group);
    std::string next_script;
    if (row.update_staged) {
      const std::string next = std::to_string(++version);
      next_script = "#!/bin/sh\n# version " + next + "\nexec sleep 600\n";
      service.publish("demo", next, {{"run.sh", next_script, true}}, launch_options("run.sh"));
      ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
      ASSERT_EQ(game(*engine, "demo")->staged_version, next);
    }
    const std::string script_before = read_bytes(launch_file);

    held.arm();
    ASSERT_TRUE(close_game(*engine, "demo"));
    ASSERT_TRUE(held.wait_reached()) << "the game's end was missed";
    ASSERT_EQ(std::system(("chmod -R a+rwX '" + library().string() + "' '" + other_data.string() + "'").c_str()), 0);
    const fs::path out = tmp.path() / "other.out";
    GroupProcess other("exec timeout 60 " + as_nobody + " " PLAYVANE_OTHER_LAUNCHER " '" + other_data.string() +
                       "' demo play > '" + out.string() + "' 2>&1");
    ASSERT_TRUE(other.reap_leader());
    ASSERT_NE(read_bytes(out).find("play=ok\n"), std::string::npos) << read_bytes(out);
    const auto theirs = read_running("demo");
    ASSERT_TRUE(theirs && theirs->user == 65534u) << "the other launcher's record was not written";
    KillGroupAtEnd kill_theirs(theirs->group);
    held.release();
    // This launcher's watcher has ended (and its apply with it), or the apply found the other
    // launcher's game and watches it.
    ASSERT_TRUE(wait_until([&] { return engine->runtime.running_tasks() == 0 || game(*engine, "demo")->running; }));

    EXPECT_EQ(read_running("demo"), theirs) << "the record of the game the other launcher started was deleted";
    auto played = play_game(engine, "demo");
    if (played) {
      KillGroupAtEnd kill_second(game(*engine, "demo")->running->record.group);
      ADD_FAILURE() << "Play started a second copy";
    } else {
      EXPECT_EQ(played.error(), "Already running.");
    }
    const auto handle = game(*engine, "demo")->running;
    ASSERT_TRUE(handle) << "the other launcher's game is not shown running";
    EXPECT_TRUE(handle->elsewhere);
    if (row.update_staged) {
      EXPECT_EQ(read_bytes(launch_file), script_before) << "the update went in under the other launcher's game";
      EXPECT_FALSE(apply_recorded(dirs("demo"))) << "an apply was begun";
      EXPECT_EQ(game(*engine, "demo")->installed_version, std::to_string(version - 1));
      EXPECT_EQ(game(*engine, "demo")->notice, staged_notice_text(std::to_string(version)));
      EXPECT_FALSE(game(*engine, "demo")->error);
    }
    EXPECT_TRUE(running_after_two_checks(*engine, "demo"));

    ASSERT_EQ(::kill(-static_cast<pid_t>(theirs->group), SIGKILL), 0);  // the other launcher's game ends
    EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; })) << "the other game's end was missed";
    if (row.update_staged) {
      EXPECT_TRUE(wait_until([&] { return game(*engine, "demo")->installed_version == std::to_string(version); }))
          << "the update did not go in once the other game ended";
      EXPECT_EQ(read_bytes(launch_file), next_script);
    }
    ASSERT_TRUE(wait_until([&] { return game(*engine, "demo")->claim == GameClaim::None; }));
    ASSERT_TRUE(play_game(engine, "demo"));
    KillGroupAtEnd kill_played(game(*engine, "demo")->running->record.group);
    ASSERT_TRUE(close_game(*engine, "demo"));
    EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
    EXPECT_TRUE(wait_until([&] { return !read_running("demo"); }));
    ASSERT_TRUE(engine->shutdown());
  }
}

}  // namespace
}  // namespace playvane::engine
