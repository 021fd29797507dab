// Games that run elsewhere: started by a launcher in a container (a pid namespace of its own) or by
// another user. This launcher shows them as running while they are, and lets them go once it can
// prove that they have ended.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <fstream>
#include <iostream>

#include "nested_game_watch.h"
#include "scan_fixture.h"

namespace playvane::engine {
namespace {

using namespace test;

// Why a launcher of this test cannot see every process of the machine, or empty.
std::string not_in_the_initial_pid_namespace() {
  const auto here = current_pid_namespace();
  if (!here) return "this pid namespace cannot be read";
  if (!is_initial_pid_namespace(*here)) return "the test does not run in the initial pid namespace";
  return "";
}

// Clock ticks since boot, the unit of a process's start.
std::uint64_t ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

class ContainerTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    if (const auto why = not_in_the_initial_pid_namespace(); !why.empty()) GTEST_SKIP() << why;
    if (!command_works(in_own_pid_namespace() + " true")) GTEST_SKIP() << "no pid namespace can be made here";
  }

  // The script that runs a launcher in a container of its own, which plays the game and quits
  // while it runs, and the container with it; what it printed goes to `out`.
  std::string launcher_in_container_plays(const fs::path& out) {
    return in_own_pid_namespace() + " " PLAYVANE_OTHER_LAUNCHER " '" + other_launcher_data().string() +
           "' demo play > '" + out.string() + "' 2>&1";
  }

  // running.json as the launcher in the container left it, once it has quit.
  std::optional<RunRecord> record_left_in_container(const fs::path& out) {
    if (!wait_until([&] { return read_bytes(out).find("close=not asked\n") != std::string::npos; }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the launcher in the container did not finish: " << read_bytes(out);
      return std::nullopt;
    }
    EXPECT_NE(read_bytes(out).find("play=ok\n"), std::string::npos) << read_bytes(out);
    auto record = read_running("demo");
    EXPECT_TRUE(record && record->pid_namespace && record->pid_namespace != current_pid_namespace())
        << "the record names no other pid namespace";
    return record;
  }

  void expect_running_elsewhere_until_the_container_ends(const std::string& launch_script);

  // A container whose launcher plays the game "demo", which ends once `game_gate` opens, and quits;
  // the container's init then waits at `launcher_gate` and runs its launcher once more.
  struct PlaysTwice {
    fs::path game_gate, launcher_gate, first_out, second_out;
    std::unique_ptr<GroupProcess> init;
    std::optional<RunRecord> first;  // the record the first launcher left
  };
  void start_container_that_plays_twice(PlaysTwice& c) {
    c.game_gate = tmp.path() / "game-gate";
    c.launcher_gate = tmp.path() / "launcher-gate";
    c.first_out = tmp.path() / "first.out";
    c.second_out = tmp.path() / "second.out";
    ASSERT_EQ(::mkfifo(c.game_gate.c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo(c.launcher_gate.c_str(), 0666), 0);
    ASSERT_NO_FATAL_FAILURE(install_demo("#!/bin/sh\nread go < '" + c.game_gate.string() + "'\n"));
    c.init = std::make_unique<GroupProcess>(
        "exec timeout 300 " + in_own_pid_namespace() +
        " /bin/sh -c '\"$0\" \"$1\" demo play > \"$2\" 2>&1; touch \"$2.quit\"; read go < \"$3\"; "
        "\"$0\" \"$1\" demo play > \"$4\" 2>&1; exec sleep 600' " PLAYVANE_OTHER_LAUNCHER " '" +
        other_launcher_data().string() + "' '" + c.first_out.string() + "' '" + c.launcher_gate.string() + "' '" +
        c.second_out.string() + "'");
    c.first = record_left_in_container(c.first_out);
    ASSERT_TRUE(c.first);
    // Once the launcher has quit: a launcher that saw its game end would delete the record itself.
    ASSERT_TRUE(wait_until([&] { return fs::exists(c.first_out.string() + ".quit"); }));
  }

  // Plays the game here and closes it: it starts (no second launcher holds it) and ends.
  void expect_played_and_closed(const std::shared_ptr<Engine>& engine) {
    ASSERT_TRUE(play_game(engine, "demo"));
    const auto handle = game(*engine, "demo")->running;
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->elsewhere);
    KillGroupAtEnd kill(handle->record.group);
    ASSERT_TRUE(close_game(*engine, "demo"));
    EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  }

  // New pid namespaces, made until one holds the inode of `record`'s namespace (at most a bounded
  // number), each kept so that the next one takes the next free inode: the kernel gives a freed
  // namespace's inode to a later namespace once the last reference to it has gone. No /proc is
  // mounted for them, whose mount namespace would take the inode first. Each holds a process with
  // the numbers the game had there (its pid, its group, the session 0 of a container entered from
  // outside), as a container started the same way gives them, started later than the game. True
  // when one got the inode; another program may have taken it.
  static bool made_a_namespace_like_the_games(const RunRecord& record, const fs::path& dir,
                                              std::vector<std::unique_ptr<GroupProcess>>& holders) {
    if (!wait_until([&] { return ticks_since_boot() > record.members.front().start + 1; })) return false;
    for (int i = 0; i < 20; ++i) {
      const fs::path file = dir / ("namespace-" + std::to_string(i));
      // The shell is the namespace's first process; the next one made gets the game's number.
      holders.push_back(std::make_unique<GroupProcess>(
          std::string("exec unshare ") + (::geteuid() == 0 ? "" : "--map-root-user ") +
          "--pid --fork /bin/sh -c 'echo " + std::to_string(record.group - 1) +
          " > /proc/sys/kernel/ns_last_pid; perl -e \"setpgrp(0, 0); exec qw(sleep 600)\" & "
          "stat -L -c %i /proc/self/ns/pid > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 600' '" +
          file.string() + "'"));
      if (!wait_until([&] { return fs::exists(file); })) return false;
      if (std::stoull("0" + read_bytes(file)) == record.pid_namespace->inode) return true;
    }
    return false;
  }
};

// A launcher in a container plays the game and quits while it runs: the container ends, and the
// game with it, but running.json stays, naming that container's namespace. Another namespace is
// then made, which the kernel gives the same inode, with a process of the game's numbers in it. A
// launcher outside any container sees every process: it finds none of the game's, shows the game
// as ended, deletes the stale record, and plays the game.
TEST_F(ContainerTest, AGameWhoseContainerEndedIsLetGoAlsoWhenItsNamespaceNumberIsGivenOutAgain) {
  ASSERT_NO_FATAL_FAILURE(install_demo());
  const fs::path out = tmp.path() / "inside.out";
  GroupProcess inside("exec timeout 60 " + launcher_in_container_plays(out));
  ASSERT_TRUE(inside.reap_leader());
  const auto record = record_left_in_container(out);
  ASSERT_TRUE(record && record->pid_namespace);

  std::vector<std::unique_ptr<GroupProcess>> holders;
  if (!made_a_namespace_like_the_games(*record, tmp.path(), holders)) {
    std::cout << "no new namespace got the freed inode (another program took it first)\n";
  }
  auto engine = start_engine();
  EXPECT_FALSE(game(*engine, "demo")->running) << "a game whose container ended is shown as running";
  EXPECT_TRUE(wait_until([&] { return !read_running("demo"); })) << "the stale record stayed";
  expect_played_and_closed(engine);
}

// The launcher in the container quits while the container lives on, and the game in it. A launcher
// outside shows the game as running elsewhere: Play starts no second copy, the record stays byte
// for byte, and an update waits with the game's files as they were. Once the container is killed,
// the game shows as ended within a few seconds, the update goes in, the stale record goes, and Play
// starts the game here.
void ContainerTest::expect_running_elsewhere_until_the_container_ends(const std::string& launch_script) {
  ASSERT_NO_FATAL_FAILURE(install_demo(launch_script));
  const fs::path out = tmp.path() / "inside.out";
  // The container's init is a shell that runs the launcher, then stays as the game's parent.
  GroupProcess init("exec timeout 300 " + in_own_pid_namespace() +
                    " /bin/sh -c '\"$0\" \"$1\" demo play > \"$2\" 2>&1; touch \"$2.quit\"; exec sleep 600' "
                    PLAYVANE_OTHER_LAUNCHER " '" + other_launcher_data().string() + "' '" + out.string() + "'");
  const auto record = record_left_in_container(out);
  ASSERT_TRUE(record);
  // Once the launcher has quit: until then its watcher records the game's processes as they change
  // (the launch script handing over to the nested game).
  ASSERT_TRUE(wait_until([&] { return fs::exists(out.string() + ".quit"); }));
  const auto file = dirs("demo").state_dir / "running.json";
  const std::string written = read_bytes(file);

  auto engine = start_engine();
  const auto handle = game(*engine, "demo")->running;
  ASSERT_TRUE(handle) << "a game running in a live container is not shown as running";
  EXPECT_TRUE(handle->elsewhere);
  EXPECT_EQ(play_game(engine, "demo").error(), "Already running.");
  EXPECT_EQ(close_game(*engine, "demo").error(), kRunsElsewhereText);
  EXPECT_TRUE(running_after_two_checks(*engine, "demo"));
  service.publish("demo", "2", {{"run.sh", "#!/bin/sh\nexec sleep 600\n", true}}, launch_options("run.sh"));
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  EXPECT_EQ(game(*engine, "demo")->notice, "Version 2 is ready. It installs when you close the game.");
  EXPECT_TRUE(running_after_two_checks(*engine, "demo"));
  EXPECT_EQ(read_bytes(file), written) << "the record of a game running elsewhere was changed";
  EXPECT_EQ(read_bytes(dirs("demo").install_dir / "run.sh"), launch_script) << "the update went in under the game";

  init.stop();  // the container ends, and the game with it
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; })) << "the game's end was missed";
  EXPECT_TRUE(wait_until([&] { return game(*engine, "demo")->installed_version == "2"; }));
  EXPECT_TRUE(wait_until([&] { return !read_running("demo"); })) << "the stale record stayed";
  ASSERT_TRUE(wait_until([&] { return game(*engine, "demo")->claim == GameClaim::None; }));
  expect_played_and_closed(engine);
}

TEST_F(ContainerTest, AGameInALiveContainerRunsElsewhereUntilTheContainerEnds) {
  expect_running_elsewhere_until_the_container_ends("#!/bin/sh\nexec sleep 600\n");
}

// A wrapper that sandboxes the game starts it in a pid namespace nested inside the container's and
// exits: the game's only process has the recorded group as the container numbers it, not as its
// own namespace does (where the group's leader is not seen, and the group reads 0).
TEST_F(ContainerTest, AGameNestedOnePidNamespaceDeeperRunsElsewhereUntilTheContainerEnds) {
  expect_running_elsewhere_until_the_container_ends(
      "#!/bin/sh\nexec unshare --pid /bin/sh -c 'sleep 600 & exit 0'\n");
}

// The wrapper nests the game two pid namespaces below the container's, and the process that made
// the first of them is killed: no process of the game is left in the container's own namespace.
TEST_F(ContainerTest, AGameNestedTwoPidNamespacesDeeperRunsElsewhereUntilTheContainerEnds) {
  const fs::path ready = tmp.path() / "nested-ready";
  expect_running_elsewhere_until_the_container_ends(
      "#!/bin/sh\nunshare --pid --fork /bin/sh -c 'touch \"$0\"; exec unshare --pid --fork sleep 600' '" +
      ready.string() + "' &\nouter=$!\nwhile [ ! -e '" + ready.string() + "' ]; do sleep 0.05; done\n"
      "kill -9 $outer\nexit 0\n");
}

// A launcher in a container plays, and its game ends: the record is stale. A launcher outside
// proves it so, and, before it deletes it, the container's launcher deletes the stale record
// itself and plays again. The record it wrote stays, and the launcher outside shows that game as
// running elsewhere.
TEST_F(ContainerTest, ARecordWrittenAfterTheScanProvedTheOneBeforeStaleStays) {
  PlaysTwice container;
  ASSERT_NO_FATAL_FAILURE(start_container_that_plays_twice(container));
  ASSERT_TRUE(open_gate(container.game_gate));  // the game ends
  const RunRecord& first = *container.first;
  ASSERT_TRUE(wait_until([&] { return NestedGameWatch().ended(first, std::chrono::steady_clock::now()); }));

  std::future<std::shared_ptr<Engine>> starting;  // declared first: the hold lets it go on any exit
  HoldAt merge(EngineOptions::HoldPoint::ScanMerge);
  merge.arm();
  EngineOptions options = quiet_options();
  options.hold_at = merge.hook();
  starting = std::async(std::launch::async, [&] { return start_engine(options); });
  ASSERT_TRUE(merge.wait_reached()) << "the scan did not reach its merge";
  ASSERT_TRUE(open_gate(container.launcher_gate));
  const auto second = record_left_in_container(container.second_out);
  merge.release();
  auto engine = starting.get();
  ASSERT_TRUE(second && *second != first);

  EXPECT_EQ(read_running("demo"), second) << "the record written after the proof was deleted";
  const auto handle = game(*engine, "demo")->running;
  ASSERT_TRUE(handle) << "the game the container's launcher started again is not shown as running";
  EXPECT_TRUE(handle->elsewhere);
  EXPECT_EQ(play_game(engine, "demo").error(), "Already running.");

  container.init->stop();  // the container ends, and the game with it
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; })) << "the game's end was missed";
  EXPECT_TRUE(wait_until([&] { return !read_running("demo"); })) << "the stale record stayed";
}

// Gives the number `pid` out again to a new process of another program, through ns_last_pid; none
// where that cannot be done within a bounded number of tries. It starts in a later clock tick than
// `after`, as any process that gets a number back after the pid space has wrapped does.
std::unique_ptr<GroupProcess> take_number(std::uint32_t pid, std::uint64_t after, const std::string& script,
                                          GroupProcess::Leads leads) {
  if (!wait_until([&] { return ticks_since_boot() > after + 1; })) return nullptr;
  for (int i = 0; i < 100; ++i) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << pid - 1;
      if (!last.flush()) return nullptr;
    }
    auto taker = std::make_unique<GroupProcess>(script, leads);
    if (taker->pid() == static_cast<pid_t>(pid)) return taker;
  }
  return nullptr;
}

// Another user's launcher shares the library. It was killed while its game ran, and the game then
// ended. Its group's number went to a live group of another program: this user's launcher shows
// the game as ended (the number's holder has another start than the recorded leader, or the group
// is of another session), leaves the record to the launcher it belongs to, and plays the game.
TEST_F(ScanTest, AnotherUsersGameEndsWhenItsGroupNumberIsGivenOutAgain) {
  const auto here = current_pid_namespace();
  if (!here || is_initial_pid_namespace(*here)) {
    GTEST_SKIP() << "gives a number out again only in a pid namespace of the test's own "
                    "(ScanTest.InASessionLedFromOutsideThePidNamespace)";
  }
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "ns_last_pid cannot be written here";
  ASSERT_NO_FATAL_FAILURE(install_demo());
  struct Row {
    const char* name;
    const char* script;
    GroupProcess::Leads leads;
  };
  const Row rows[] = {
      {"the number's holder started later", "exec sleep 600", GroupProcess::Leads::Group},
      {"the group is of another session", "sleep 600 & exit 0", GroupProcess::Leads::Session},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GroupProcess other_users("exec sleep 600");
    ASSERT_GT(other_users.pid(), 0);
    const auto group = static_cast<std::uint32_t>(other_users.pid());
    RunRecord record = new_run_record(group, this_session(), new_play_id());
    record.user = static_cast<std::uint32_t>(::getuid()) + 1;
    write_running("demo", record);
    other_users.stop();

    auto taker = take_number(group, record.members.front().start, row.script, row.leads);
    if (!taker) {
      GTEST_SKIP() << "the number could not be given out again";
    }
    if (row.leads == GroupProcess::Leads::Session) ASSERT_TRUE(taker->reap_leader());
    ASSERT_TRUE(group_alive(group));

    auto engine = start_engine();
    EXPECT_FALSE(game(*engine, "demo")->running) << "another program's group was taken for the game's";
    EXPECT_EQ(read_running("demo"), record) << "another user's record was not left to its launcher";
    ASSERT_TRUE(play_game(engine, "demo"));
    KillGroupAtEnd kill(game(*engine, "demo")->running->record.group);
    ASSERT_TRUE(close_game(*engine, "demo"));
    EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
    ASSERT_TRUE(engine->shutdown());
  }
}

// The game runs in a container; the launcher outside shows it running elsewhere, sees it end, and
// lets it go. The container's launcher then plays again. Play outside finds the record written
// since and starts no second copy: the game shows running elsewhere.
TEST_F(ContainerTest, PlayFindsAGameTheContainerStartedAgainAfterThisLauncherLetTheFirstGo) {
  PlaysTwice container;
  ASSERT_NO_FATAL_FAILURE(start_container_that_plays_twice(container));
  auto engine = start_engine();
  ASSERT_TRUE(game(*engine, "demo")->running) << "the container's game is not shown running";
  ASSERT_TRUE(open_gate(container.game_gate));  // the game ends
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; })) << "the game's end was missed";
  ASSERT_TRUE(open_gate(container.launcher_gate));
  const auto second = record_left_in_container(container.second_out);
  ASSERT_TRUE(second);

  EXPECT_EQ(play_game(engine, "demo").error(), "Already running.");
  EXPECT_EQ(read_running("demo"), second) << "the record of the game the container started again was replaced";
  const auto handle = game(*engine, "demo")->running;
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->elsewhere);
  container.init->stop();  // the container ends, and the game with it
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; })) << "the game's end was missed";
}

// Another user holds the flock that writers of running.json take, for as long as they like. Play
// and everything else under the engine's state lock go on: the lock is waited for only a moment.
TEST_F(ScanTest, AnotherUserHoldingTheRecordsLockStallsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  ASSERT_NO_FATAL_FAILURE(install_demo());
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  const fs::path state = dirs("demo").state_dir;
  GroupProcess holder("exec setpriv --reuid=65534 --regid=65534 --clear-groups flock '" + state.string() +
                      "' sleep 600");
  ASSERT_TRUE(wait_until([&] { return !command_works("flock -n '" + state.string() + "' true"); }))
      << "the other user could not take the lock";
  auto engine = start_engine();
  auto playing = std::async(std::launch::async, [&] { return play_game(engine, "demo"); });
  ASSERT_EQ(playing.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Play waits on the lock";
  ASSERT_TRUE(playing.get());
  const auto handle = game(*engine, "demo")->running;
  ASSERT_TRUE(handle);
  KillGroupAtEnd kill(handle->record.group);
  EXPECT_EQ(read_running("demo"), handle->record) << "the game's record was not written";
  ASSERT_TRUE(close_game(*engine, "demo"));
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  holder.stop();
  ASSERT_TRUE(engine->shutdown());
}

// A launcher whose time namespace has its boot clock moved, as checkpoint/restore tools and some
// sandboxes arrange, plays the game and quits while it runs: /proc shows it every start moved by
// that clock. A launcher here, of the same user or of another, shows the game as running: Play
// starts no second copy and an update waits. Once the game is killed, it ends within a few seconds,
// the update goes in, and Play starts the game here.
TEST_F(ScanTest, AGameStartedWhereTheBootClockIsMovedRunsUntilItEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a time namespace and to run a launcher as another user";
  const std::string moved_clock = "unshare --time --boottime 100000 --fork";
  if (!command_works(moved_clock + " true")) GTEST_SKIP() << "no time namespace can be made here";
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  if (!command_works(as_nobody + " test -x " PLAYVANE_OTHER_LAUNCHER)) GTEST_SKIP() << "the program is out of nobody's reach";
  ASSERT_NO_FATAL_FAILURE(install_demo());
  // The library and the other launcher's data folder, open to everyone.
  fs::permissions(tmp.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const fs::path other_data = other_launcher_data();
  struct Row {
    const char* name;
    std::string runner;  // before the other launcher's own command line
    bool elsewhere;
  };
  const Row rows[] = {
      {"the same user", moved_clock, false},
      {"another user", moved_clock + " " + as_nobody, true},
  };
  int version = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(std::system(("chmod -R a+rwX '" + library().string() + "' '" + other_data.string() + "'").c_str()), 0);
    const fs::path out = tmp.path() / "moved-clock.out";
    GroupProcess other("exec timeout 60 " + row.runner + " " PLAYVANE_OTHER_LAUNCHER " '" + other_data.string() +
                       "' demo play > '" + out.string() + "' 2>&1");
    ASSERT_TRUE(other.reap_leader());
    ASSERT_NE(read_bytes(out).find("play=ok\n"), std::string::npos) << read_bytes(out);
    const auto record = read_running("demo");
    ASSERT_TRUE(record);
    KillGroupAtEnd kill_game(record->group);

    auto engine = start_engine();
    const auto handle = game(*engine, "demo")->running;
    ASSERT_TRUE(handle) << "a game started where the boot clock is moved is not shown as running";
    EXPECT_EQ(handle->elsewhere, row.elsewhere);
    EXPECT_EQ(play_game(engine, "demo").error(), "Already running.");
    EXPECT_TRUE(running_after_two_checks(*engine, "demo"));
    const std::string next = std::to_string(++version);
    service.publish("demo", next, {{"run.sh", "#!/bin/sh\nexec sleep 600\n", true}}, launch_options("run.sh"));
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
    EXPECT_EQ(game(*engine, "demo")->notice, "Version " + next + " is ready. It installs when you close the game.");
    EXPECT_TRUE(running_after_two_checks(*engine, "demo"));

    ASSERT_EQ(::kill(-static_cast<pid_t>(record->group), SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; })) << "the game's end was missed";
    EXPECT_TRUE(wait_until([&] { return game(*engine, "demo")->installed_version == next; }));
    ASSERT_TRUE(wait_until([&] { return game(*engine, "demo")->claim == GameClaim::None; }));
    ASSERT_TRUE(play_game(engine, "demo"));
    KillGroupAtEnd kill_played(game(*engine, "demo")->running->record.group);
    ASSERT_TRUE(close_game(*engine, "demo"));
    EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
    ASSERT_TRUE(engine->shutdown());
  }
}

}  // namespace
}  // namespace playvane::engine
