#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <map>

#include "playvane/engine/refresh.h"
#include "scan_fixture.h"

namespace playvane::engine {
namespace {

using test::GroupProcess;
using test::HoldAt;
using test::JobsTest;
using test::ScanTest;
using test::KillGroupAtEnd;
using test::wait_until;
using playvane::testing::random_bytes;
using playvane::testing::read_bytes;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;

TEST_F(ScanTest, HandMadeLibraryWithARunningGameSurvivesARestart) {
  make_game("foo", R"({"game":"foo","channel":"beta","name":"Foo"})", "3");
  client::StagedUpdate staged;
  staged.manifest.game = "foo";
  staged.manifest.version = "4";
  fs::create_directories(library() / "downloading" / "foo");
  ASSERT_TRUE(client::write_staged(library() / "downloading" / "foo", staged));
  make_game("bar", R"({"game":"bar","channel":"stable"})");
  make_game("Not.A-Slug", R"({"game":"other","channel":"stable"})");
  make_game("evil", R"({"game":"../evil","channel":"stable"})");
  GroupProcess game_process("exec sleep 600");
  ASSERT_GT(game_process.pid(), 0);
  write_running("foo", record_of(game_process.pid()));
  const std::string missing = (tmp.path() / "nowhere").string();

  auto engine = start_engine(quiet_options(), {missing});
  auto foo = game(*engine, "foo");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->name, "Foo");
  EXPECT_EQ(foo->channel, "beta");
  EXPECT_EQ(foo->installed, (LibraryRef{library(), "lib-one"}));
  EXPECT_EQ(foo->installed_version, "3");
  EXPECT_EQ(foo->launch, "run");
  EXPECT_EQ(foo->installed_size, 10u);
  EXPECT_EQ(foo->staged_version, "4");
  EXPECT_TRUE(foo->running);
  auto bar = game(*engine, "bar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->name, "bar");
  EXPECT_FALSE(bar->installed_version);
  EXPECT_FALSE(bar->running);
  EXPECT_FALSE(game(*engine, "other"));
  EXPECT_FALSE(game(*engine, "../evil"));
  const auto games = engine->read_state([](const EngineState& s) { return s.games.size(); });
  EXPECT_EQ(games, 2u);
  const auto libs = engine->read_state([](const EngineState& s) { return s.libraries; });
  ASSERT_EQ(libs.size(), 2u);
  EXPECT_TRUE(libs[0].is_default);
  EXPECT_TRUE(libs[0].available);
  EXPECT_TRUE(libs[0].free_bytes);
  EXPECT_EQ(libs[0].games, 3u);  // install.json records read: foo, bar and the one naming ../evil
  EXPECT_FALSE(libs[1].available);
  EXPECT_FALSE(libs[1].free_bytes);
  EXPECT_FALSE(fs::exists(missing));  // the scan creates nothing

  // A restart finds the game running again.
  engine->shutdown();
  auto again = start_engine();
  EXPECT_TRUE(game(*again, "foo")->running);
  // When its group ends, the watcher clears it and deletes running.json.
  game_process.stop();
  ASSERT_TRUE(wait_until([&] { return !game(*again, "foo")->running; }));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(library() / "state" / "foo" / "running.json"); }));
}

// Close and force close signal the group a re-attached running.json names: a record that cannot
// be the game's must never hand over a live group of someone else (here the sentinel `other`).
TEST_F(ScanTest, RunningRecordsThatCannotBeTheGameAreIgnored) {
  GroupProcess other("exec sleep 600");  // a live group whose leader started at another time
  ASSERT_GT(other.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(other.pid());
  const auto start = process_start_time(pid).value();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint32_t session = this_session();
  std::uint32_t gone = 0;  // a process that has ended and been reaped
  {
    GroupProcess ended("exit 0");
    gone = static_cast<std::uint32_t>(ended.pid());
  }
  const std::vector<RunCase> cases = {
      {"group-zero", RunRecord{0, {{pid, start}}}},
      {"group-one", RunRecord{1, {{1, process_start_time(1).value_or(0)}}}},
      {"group-all", RunRecord{0xffffffffu, {{pid, start}}}},
      {"reused-pid", RunRecord{pid, {{pid, start + 1000}}}},
      {"no-members", RunRecord{pid, {}}},
      // The first member lives with its recorded start time but does not lead the group.
      {"not-the-leader", RunRecord{pid, {{self, process_start_time(self).value()}}}},
      // The group's leader is gone: the group named could be anyone's.
      {"leader-gone", RunRecord{pid, {{gone, start}}}},
      // Stale records go, so that no program that later gets the number can inherit them: a group
      // that has ended, and one of another boot.
      {"group-ended", RunRecord{gone, {{gone, start}}}, true},
      {"another-boot", RunRecord{pid, {{pid, process_start_ticks(pid).value()}}, session, "an-earlier-boot", "5eed"},
       true},
  };
  expect_never_adopted(cases);
  int status = 0;
  EXPECT_EQ(::waitpid(other.pid(), &status, WNOHANG), 0) << "the sentinel was signalled";
}

// A launch script that started the game and exited: the group's leader is gone and reaped, and
// the game runs on in its group. A new launcher finds it running, and its close ends it.
TEST_F(ScanTest, AGameWhoseLaunchScriptExitedIsFoundAgain) {
  make_game("foo", R"({"game":"foo","channel":"stable"})", "1");
  GroupProcess script("sleep 600 & exit 0");
  ASSERT_GT(script.pid(), 0);
  const auto group = static_cast<std::uint32_t>(script.pid());
  write_running("foo", record_of(script.pid()));  // the leader is there until reaped
  ASSERT_TRUE(script.reap_leader());
  ASSERT_FALSE(process_start_time(group));
  ASSERT_TRUE(group_alive(group));

  auto engine = start_engine();
  ASSERT_TRUE(game(*engine, "foo")->running);
  ASSERT_TRUE(close_game(*engine, "foo"));
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "foo")->running; }));
  EXPECT_FALSE(game(*engine, "foo")->closing_since);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(library() / "state" / "foo" / "running.json"); }));
}

// A game that ended while no launcher watched it leaves running.json behind. Its group's number may
// since have gone to another program of the user that made a group of its own (a daemon calling
// setsid), exited and left a process in that group. Such a record must not hand that group over:
// the game would show as running, and Close and Force close would signal the other program.
TEST_F(ScanTest, ARecordLeftByAnEndedGameNeverAdoptsAnotherProgramsGroup) {
  const Daemon stranger = start_daemon("stranger", false);
  const auto group = stranger.group;
  const RunMember sleeper = stranger.child;
  const auto boot = boot_time().value();
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::uint32_t gone = 0;  // a process that has ended and been reaped
  {
    GroupProcess ended("exit 0");
    gone = static_cast<std::uint32_t>(ended.pid());
  }
  const RunMember leader{group, stranger.start};
  const std::vector<RunCase> cases = {
      {"before-this-boot", RunRecord{group, {{group, boot - 3600}}}},
      {"no-start-time", RunRecord{group, {{group, 0}}}},
      {"members-gone", RunRecord{group, {leader, {gone, stranger.start}}}},
      // The sleeper's pid, but another start time: the game's process was given out again.
      {"member-pid-reused", RunRecord{group, {leader, {sleeper.pid, sleeper.start + 1000}}}},
      // A live process with its recorded start time, outside the group.
      {"member-in-another-group", RunRecord{group, {leader, {self, process_start_time(self).value()}}}},
  };
  expect_never_adopted(cases);
  EXPECT_TRUE(runs_in_group(sleeper, group)) << "the other program's process was signalled";
}

// A launcher updated while a game runs: the game was started by the launcher before, whose
// running.json holds starts in seconds since the epoch, a session, and no boot id or play id. The
// new launcher finds the game, with its launch file still running or gone and its game left in
// the group, keeps it through its watcher's checks, and Close ends it.
TEST_F(ScanTest, ARecordOfTheLauncherBeforeIsFoundAgainAfterAnUpdate) {
  struct Face {
    const char* slug;
    const char* script;
    bool leader_exits;
  };
  const std::vector<Face> faces = {
      {"execs-the-game", "exec sleep 600", false},
      {"starts-the-game-and-exits", "sleep 600 & exit 0", true},
  };
  for (const auto& f : faces) {
    SCOPED_TRACE(f.slug);
    make_game(f.slug, R"({"game":")" + std::string(f.slug) + R"(","channel":"stable"})", "1");
    GroupProcess played(f.script);
    ASSERT_GT(played.pid(), 0);
    const auto group = static_cast<std::uint32_t>(played.pid());
    const auto start = process_start_time(group).value();
    // The bytes the launcher before wrote.
    write_bytes(library() / "state" / f.slug / "running.json",
                "{\n  \"group\": " + std::to_string(group) + ",\n  \"members\": [\n    [\n      " +
                    std::to_string(group) + ",\n      " + std::to_string(start) + "\n    ]\n  ],\n  \"session\": " +
                    std::to_string(this_session()) + "\n}");
    if (f.leader_exits) {
      ASSERT_TRUE(played.reap_leader());
    }
    auto engine = start_engine();
    ASSERT_TRUE(game(*engine, f.slug)->running) << "the updated launcher did not find the game";
    EXPECT_TRUE(running_after_two_checks(*engine, f.slug));
    ASSERT_TRUE(close_game(*engine, f.slug));
    ASSERT_TRUE(wait_until([&] { return !game(*engine, f.slug)->running; }));
    if (!f.leader_exits) {
      EXPECT_TRUE(played.reap_leader());  // ended by Close: this test started it
    }
    EXPECT_TRUE(wait_until([&] { return !group_alive(group); }));
    EXPECT_TRUE(wait_until([&] { return !read_running(f.slug); }));
  }
}

// A game's group number, free again once the game has ended, given to a daemon-like program that
// made a group and a session of its own with setsid. Neither a new launcher reading running.json
// nor the watcher of a launcher that still runs may take that group for the game's: the game
// would show as running, and Close and Force close would signal the other program.
//  - A record of the leader alone (a game whose launch file execs the game) that an ended launcher
//    left, with the session it recorded or from a launcher that recorded none.
//  - A watched game whose recorded processes have all ended, the number now the daemon's group
//    after its leader has gone (the watcher would list the daemon's child as the game's), or while
//    its leader still runs (a live leader with another start time).
TEST_F(ScanTest, AGroupNumberGivenToADaemonIsNeverTakenForTheGame) {
  enum class Seen { ByANewLauncher, ByTheWatcher };
  struct Face {
    const char* slug;
    Seen seen;
    bool leader_stays;
    std::function<RunRecord(const Daemon&)> record;
  };
  std::uint32_t gone = 0;  // a game's process that has ended and been reaped
  {
    GroupProcess ended("exit 0");
    gone = static_cast<std::uint32_t>(ended.pid());
  }
  const std::uint32_t session = this_session();
  const std::vector<Face> faces = {
      {"leader-alone", Seen::ByANewLauncher, false,
       [&](const Daemon& d) { return RunRecord{d.group, {{d.group, d.start}}, session}; }},
      {"leader-alone-no-session", Seen::ByANewLauncher, false,
       [&](const Daemon& d) { return RunRecord{d.group, {{d.group, d.start}}}; }},
      {"watched-processes-gone", Seen::ByTheWatcher, false,
       [&](const Daemon& d) { return RunRecord{d.group, {{d.group, d.start}, {gone, d.start}}, session}; }},
      {"watched-leader-reused", Seen::ByTheWatcher, true,
       [&](const Daemon& d) {
         return RunRecord{d.group, {{d.group, d.start + 1000}, {gone, d.start}}, session};
       }},
  };
  std::vector<Daemon> daemons;
  for (const auto& f : faces) {
    daemons.push_back(start_daemon(f.slug, f.leader_stays));
    ASSERT_FALSE(HasFailure());
    const RunRecord record = f.record(daemons.back());
    make_installed_game(f.slug, f.seen == Seen::ByANewLauncher ? std::optional(record) : std::nullopt);
  }
  auto engine = start_engine();
  // The watched faces: the launcher's handle on the game, as its watcher last left it.
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (faces[i].seen != Seen::ByTheWatcher) continue;
    auto handle = std::make_shared<RunningGame>();
    handle->record = faces[i].record(daemons[i]);
    engine->update_state([&](EngineState& s) { find_game(s, faces[i].slug)->running = handle; });
    write_running_record(*engine, faces[i].slug);
    start_watcher(engine, faces[i].slug, handle);
  }
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const Face& f = faces[i];
    if (f.seen == Seen::ByANewLauncher) {
      expect_not_adopted(*engine, {f.slug, f.record(daemons[i])});
    } else {
      SCOPED_TRACE(f.slug);
      EXPECT_TRUE(wait_until([&] { return !game(*engine, f.slug)->running; }))
          << "the daemon's group was taken for the game's";
      EXPECT_TRUE(wait_until([&] { return !read_running(f.slug); }));
      EXPECT_EQ(close_game(*engine, f.slug).error(), "The game isn't running.");
      EXPECT_EQ(force_close_game(*engine, f.slug).error(), "The game isn't running.");
    }
    EXPECT_TRUE(daemons[i].alive()) << f.slug << ": the daemon was signalled";
  }
}

// A launch script that starts the game and exits, played by a launcher that then ends with the game
// still running: its watcher recorded the game's processes once the script had gone, and a new
// launcher finds the game through them and closes it.
TEST_F(ScanTest, AGameWhoseLaunchScriptExitedIsFoundAgainThroughItsRecordedProcesses) {
  auto first = start_engine();
  const std::uint32_t group = install_and_play(first, "#!/bin/sh\nsleep 600 &\nexit 0\n");
  ASSERT_NE(group, 0u);
  KillGroupAtEnd cleanup(group);
  const auto left = wait_for_processes_left(group);
  ASSERT_TRUE(left);
  const RunRecord& record = *left;
  EXPECT_EQ(record.group, group);
  EXPECT_EQ(record.members.front().pid, group);  // the script, kept first
  EXPECT_FALSE(process_start_time(group));       // and gone
  for (std::size_t i = 1; i < record.members.size(); ++i) EXPECT_TRUE(runs_in_group(record.members[i], group, true));
  EXPECT_EQ(record.session, this_session());
  EXPECT_EQ(record.boot_id, current_boot_id());
  EXPECT_TRUE(record.play_id);

  ASSERT_TRUE(first->shutdown());
  expect_found_again_and_closed(group);
}

// The game's processes changed while no launcher watched. A launch script left a subshell that
// starts the game later; the launcher recorded it and was then shut down (as for a self-update
// restart), and the subshell started the game and ended. None of the recorded processes lives,
// but the game's process carries the mark of its play, inherited: a new launcher finds the game
// running, and Close ends it.
TEST_F(ScanTest, AGameWhoseRecordedProcessesAllEndedIsFoundAgainByItsMark) {
  const fs::path gate = tmp.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto first = start_engine();
  const std::uint32_t group =
      install_and_play(first, "#!/bin/sh\n( read go < '" + gate.string() + "'; sleep 600 & ) &\nexit 0\n");
  ASSERT_NE(group, 0u);
  KillGroupAtEnd cleanup(group);
  // The script has gone and the watcher has recorded the subshell.
  const auto left = wait_for_processes_left(group);
  ASSERT_TRUE(left);
  const RunRecord& record = *left;
  ASSERT_TRUE(first->shutdown());

  // The subshell starts the game and ends.
  ASSERT_TRUE(open_gate(gate));
  ASSERT_TRUE(wait_until([&] {
    const auto listing = list_group_processes(group);
    const auto recorded_alive = [&](const RunMember& m) { return runs_in_group(m, group, true); };
    return listing && listing->live.size() == 1 &&
           std::none_of(record.members.begin(), record.members.end(), recorded_alive);
  }));
  expect_found_again_and_closed(group);
}

// A game's group number, free again once the game has ended, given to another group of the
// launcher's own session: a job of the terminal the launcher was started from, another game, or,
// in a container whose session reads 0, any group not made with setsid. Its leader has gone and
// left a child. The record Play wrote, renamed to that number, must never hand that group over to
// a new launcher, with the session it recorded or without one: the game would show as running,
// and Close and Force close would signal the other program. (A launcher that watched the game
// saw its group end before the number could be given out again: to its watcher, the group is the
// game's for as long as it lives.)
TEST_F(ScanTest, AGroupOfTheLaunchersOwnSessionIsNeverTakenForTheGame) {
  const auto written = record_as_play_writes();
  ASSERT_TRUE(written);
  std::uint32_t gone = 0;  // a game's process that has ended and been reaped
  {
    GroupProcess ended("exit 0");
    gone = static_cast<std::uint32_t>(ended.pid());
  }
  // The other group: made with setpgid in this test's session; its leader starts a child and exits.
  const fs::path child_file = tmp.path() / "stranger.child";
  GroupProcess stranger("sleep 600 & echo $! > '" + child_file.string() + "'; exit 0");
  ASSERT_GT(stranger.pid(), 0);
  const auto group = static_cast<std::uint32_t>(stranger.pid());
  ASSERT_TRUE(stranger.reap_leader());
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(child_file, ec) > 0 && read_bytes(child_file).back() == '\n';
  }));
  const auto child_pid = static_cast<std::uint32_t>(std::stoul(read_bytes(child_file)));
  const RunMember child{child_pid, process_start_time(child_pid).value_or(0)};
  ASSERT_TRUE(runs_in_group(child, group));

  const auto renamed = [&](bool with_session) {
    RunRecord r = *written;
    const std::uint64_t start = r.members.front().start;
    r.group = group;
    r.members = {{group, start}, {gone, start}};
    if (!with_session) r.session.reset();
    return r;
  };
  const std::vector<RunCase> cases = {
      {"renamed", renamed(true), true},
      {"renamed-no-session", renamed(false), true},
  };
  expect_never_adopted(cases);
  EXPECT_TRUE(runs_in_group(child, group)) << "the other group's process was signalled";
}

// A game whose main thread exits while another thread runs on: /proc shows its process as a
// zombie, yet it runs. Its watcher keeps it, a new launcher finds it, and Close ends it.
TEST_F(ScanTest, AGameWhoseMainThreadExitedStillRuns) {
  auto first = start_engine();
  const std::uint32_t group = install_and_play(first, std::string("#!/bin/sh\nexec ") + PLAYVANE_MAIN_THREAD_EXITS + "\n");
  ASSERT_NE(group, 0u);
  KillGroupAtEnd cleanup(group);
  ASSERT_TRUE(wait_until([&] {
    const auto stat = read_proc_stat(group);
    return stat && stat->state == 'Z';
  })) << "the main thread did not exit";
  EXPECT_TRUE(running_after_two_checks(*first, "demo")) << "the watcher let go of the game";
  ASSERT_TRUE(first->shutdown());

  expect_found_again_and_closed(group, true);
}

// A game whose process drops the mark from its environment, as a wrapper that clears the
// environment does, while the launch script that started it lives on a while: once the script has
// ended, the watcher records the process, which is then known as the game's to the watcher and
// to a new launcher.
TEST_F(ScanTest, AGameProcessWithoutTheMarkIsKnownOnceRecorded) {
  const fs::path gate = tmp.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto first = start_engine();
  const std::uint32_t group =
      install_and_play(first, "#!/bin/sh\nenv -i /bin/sleep 600 &\nread go < '" + gate.string() + "'\nexit 0\n");
  ASSERT_NE(group, 0u);
  KillGroupAtEnd cleanup(group);

  ASSERT_TRUE(open_gate(gate));
  const auto left = wait_for_processes_left(group);
  ASSERT_TRUE(left) << "the watcher did not record the process the script left";
  EXPECT_EQ(left->members.size(), 2u);
  EXPECT_TRUE(running_after_two_checks(*first, "demo")) << "the watcher let go of the game";
  ASSERT_TRUE(first->shutdown());
  expect_found_again_and_closed(group);
}

// Processes that made themselves non-dumpable, whose environments an unprivileged launcher cannot
// read (ScanTest.AsAnUnprivilegedUser runs this as nobody). Another program's group of this test's
// session, whose live leader got the number of an ended game, is never taken for the game's: the
// leader's start proves the number was given out again. A game whose process is non-dumpable is
// kept through its recorded process, found again by a new launcher, and closed.
TEST_F(ScanTest, NonDumpableProcessesAreToldApartByTheirStart) {
  const auto written = record_as_play_writes();
  ASSERT_TRUE(written);
  const fs::path ready = tmp.path() / "other.ready";
  GroupProcess other(std::string("exec ") + PLAYVANE_NON_DUMPABLE + " '" + ready.string() + "'");
  ASSERT_GT(other.pid(), 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }));
  const auto group = static_cast<std::uint32_t>(other.pid());
  const auto other_start = process_start_ticks(group);
  ASSERT_TRUE(other_start);
  RunRecord renamed = *written;
  renamed.group = group;
  renamed.members = {{group, written->members.front().start}};
  make_installed_game("renamed", renamed);
  make_installed_game("renamed-watched", std::nullopt);

  auto first = start_engine();
  expect_not_adopted(*first, {"renamed", renamed, true});
  watch_as_running(first, "renamed-watched", renamed);
  expect_let_go(*first, "renamed-watched");
  EXPECT_EQ(process_start_ticks(group), other_start) << "the other program was signalled";

  const std::uint32_t game_group = install_and_play(first, std::string("#!/bin/sh\nexec ") + PLAYVANE_NON_DUMPABLE + "\n");
  ASSERT_NE(game_group, 0u);
  KillGroupAtEnd cleanup(game_group);
  EXPECT_TRUE(running_after_two_checks(*first, "demo")) << "the watcher let go of the game";
  ASSERT_TRUE(first->shutdown());
  expect_found_again_and_closed(game_group, true);
  EXPECT_EQ(process_start_ticks(group), other_start) << "the other program was signalled";
}

// A process the game started that made a session of its own keeps the game's mark, but has left
// the game's group. After the game ended unwatched, its child got the game's old number, made a
// group with it in that session, left a child there and exited. A new launcher must not take that
// group for the game's (Close would signal the other program) and deletes the record, while a
// game whose marked process still runs in its group, in the launcher's session, is found.
TEST_F(ScanTest, AMarkedProcessThatMadeASessionOfItsOwnNeverHandsOverItsGroup) {
  const auto record_for = [&](std::uint32_t group, const std::string& play_id) {
    // The leader, an earlier process of that number, has gone: its start tells nothing.
    return RunRecord{group,         {{group, 1}},          this_session(), current_boot_id(),
                     play_id,       static_cast<std::uint32_t>(::getuid()), current_pid_namespace()};
  };
  const std::string left_id = new_play_id();
  const fs::path group_file = tmp.path() / "stranger.group";
  // perl: the session leader keeps the mark, forks a process that makes a group of its own,
  // which starts the stranger in that group and exits.
  GroupProcess left("export " + std::string(kPlayIdVariable) + "=" + left_id + "; exec perl -e '" +
                        R"(my $g = fork; if ($g == 0) { setpgrp(0, 0); if (fork == 0) { exec "sleep", "600" } exit 0 } )"
                        R"(waitpid($g, 0); open my $f, ">", $ARGV[0]; print $f "$g\n"; close $f; sleep 600)"
                        "' '" + group_file.string() + "'",
                    GroupProcess::Leads::Session);
  ASSERT_GT(left.pid(), 0);
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(group_file, ec) > 0 && read_bytes(group_file).back() == '\n';
  }));
  const auto stranger_group = static_cast<std::uint32_t>(std::stoul(read_bytes(group_file)));
  KillGroupAtEnd stranger_cleanup(stranger_group);
  // Once its environment reads, as for the marked process below: the stranger may still be in its
  // exec of sleep.
  std::optional<GroupListing> stranger;
  ASSERT_TRUE(wait_until([&] {
    stranger = list_group_processes(stranger_group, std::string(kPlayIdVariable) + "=" + left_id);
    return stranger && stranger->live.size() == 1 && stranger->live.front().environ_entry == EnvironEntry::Present;
  })) << "the stranger does not carry the mark";
  const std::uint32_t stranger_pid = stranger->live.front().pid;
  ASSERT_NE(stranger->live.front().stat.session, this_session());

  const std::string game_id = new_play_id();
  const fs::path child_file = tmp.path() / "game.child";
  GroupProcess marked(std::string("export ") + std::string(kPlayIdVariable) + "=" + game_id + "; sleep 600 & echo $! > '" +
                      child_file.string() + "'; exit 0");
  ASSERT_GT(marked.pid(), 0);
  const auto game_group = static_cast<std::uint32_t>(marked.pid());
  ASSERT_TRUE(marked.reap_leader());
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(child_file, ec) > 0 && read_bytes(child_file).back() == '\n';
  }));

  // Once its environment reads: a process in the middle of an exec shows none.
  ASSERT_TRUE(wait_until([&] {
    const auto listing = list_group_processes(game_group, std::string(kPlayIdVariable) + "=" + game_id);
    return listing && listing->live.size() == 1 && listing->live.front().environ_entry == EnvironEntry::Present;
  }));
  make_installed_game("stranger", record_for(stranger_group, left_id));
  make_installed_game("marked", record_for(game_group, game_id));
  auto engine = start_engine();
  expect_not_adopted(*engine, {"stranger", record_for(stranger_group, left_id), true});
  const auto stat = read_proc_stat(stranger_pid);
  EXPECT_TRUE(stat && process_lives(*stat) && stat->group == stranger_group) << "the stranger was signalled";
  ASSERT_TRUE(game(*engine, "marked")->running) << "the marked game was not found";
  ASSERT_TRUE(close_game(*engine, "marked"));
  EXPECT_TRUE(wait_until([&] { return !group_alive(game_group); }));
  EXPECT_TRUE(wait_until([&] { return !read_running("marked"); }));
}

// Another launcher sharing the library: another user's, or one in a pid namespace of its own (a
// sandboxed launcher). It can neither see nor signal the game's group, so it shows the game as
// running elsewhere (Play answers "Already running.", Close says why it cannot) and leaves the
// record. The launcher that started the game then finds it again, its update waits, and Close
// ends it.
TEST_F(ScanTest, ALauncherOfAnotherUserOrPidNamespaceLeavesTheRecord) {
  struct Row {
    std::string slug;
    std::string runner;  // the command line that runs the other launcher, before its own
    std::string cannot;  // why it cannot run here, or empty
  };
  const bool root = ::geteuid() == 0;
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  const std::string own_pid_namespace = in_own_pid_namespace();
  std::vector<Row> rows = {
      {"another-user", as_nobody,
       !root ? "needs root to run a launcher as another user"
             : !command_works(as_nobody + " test -x " PLAYVANE_OTHER_LAUNCHER) ? "the program is out of nobody's reach" : ""},
      {"another-pid-namespace", own_pid_namespace,
       command_works(own_pid_namespace + " true") ? "" : "no pid namespace can be made here"},
  };
  // The library and the other launcher's data folder, open to everyone.
  fs::permissions(tmp.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  auto first = start_engine();
  std::vector<std::unique_ptr<KillGroupAtEnd>> cleanups;
  std::map<std::string, std::uint32_t> groups;
  std::string skipped;
  for (const auto& row : rows) {
    if (!row.cannot.empty()) {
      skipped += row.slug + ": " + row.cannot + "; ";
      continue;
    }
    const std::uint32_t group = install_and_play(first, "#!/bin/sh\nexec sleep 600\n", row.slug);
    ASSERT_NE(group, 0u) << row.slug;
    cleanups.push_back(std::make_unique<KillGroupAtEnd>(group));
    groups[row.slug] = group;
  }
  if (groups.empty()) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::cout << "skipped rows: " << skipped << "\n";
  ASSERT_TRUE(first->shutdown());
  ASSERT_EQ(std::system(("chmod -R a+rwX '" + library().string() + "'").c_str()), 0);
  const fs::path other_data = other_launcher_data();

  for (const auto& row : rows) {
    if (!groups.contains(row.slug)) continue;
    SCOPED_TRACE(row.slug);
    const auto written = read_running(row.slug);
    ASSERT_TRUE(written);
    const fs::path out = tmp.path() / (row.slug + ".out");
    GroupProcess other("exec timeout 60 " + row.runner + " " PLAYVANE_OTHER_LAUNCHER " '" + other_data.string() + "' " +
                       row.slug + " > '" + out.string() + "' 2>&1");
    ASSERT_TRUE(other.reap_leader());
    const std::string seen = read_bytes(out);
    EXPECT_NE(seen.find("running=1 elsewhere=1\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("play=Already running.\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("close=" + std::string(kRunsElsewhereText) + "\n"), std::string::npos) << seen;
    EXPECT_EQ(read_running(row.slug), written) << "the other launcher changed the record";
    EXPECT_TRUE(group_alive(groups[row.slug]));
  }

  auto again = start_engine();
  for (const auto& [slug, group] : groups) {
    SCOPED_TRACE(slug);
    ASSERT_TRUE(game(*again, slug)->running) << "the launcher that started the game did not find it";
    EXPECT_FALSE(game(*again, slug)->running->elsewhere);
    service.publish(slug, "2", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, launch_options("run.sh"));
    ASSERT_FALSE(run_job(again, slug, JobKind::Update));
    EXPECT_EQ(game(*again, slug)->notice, "Version 2 is ready. It installs when you close the game.");
    ASSERT_TRUE(close_game(*again, slug));
    // The game's first process was started by this test's first launcher: this process reaps it.
    EXPECT_TRUE(wait_until([&] {
      int status = 0;
      return ::waitpid(static_cast<pid_t>(group), &status, WNOHANG) == static_cast<pid_t>(group);
    }));
    EXPECT_TRUE(wait_until([&] { return game(*again, slug)->installed_version == "2"; }));
    EXPECT_FALSE(read_running(slug));
  }
}

// A record another user wrote in this pid namespace: the game shows as running elsewhere while
// the null signal finds its group (which answers EPERM to us when it is truly another user's),
// and once the group is gone, proven by ESRCH, it shows as ended, here and to a new launcher. The
// record is the other launcher's own to delete: it stays.
TEST_F(ScanTest, AnotherUsersGameInThisPidNamespaceEndsWhenItsGroupIsGone) {
  GroupProcess other_users("exec sleep 600");
  ASSERT_GT(other_users.pid(), 0);
  const auto group = static_cast<std::uint32_t>(other_users.pid());
  RunRecord record = new_run_record(group, this_session(), new_play_id());
  ASSERT_TRUE(record.pid_namespace) << "this pid namespace cannot be read";
  record.user = static_cast<std::uint32_t>(::getuid()) + 1;
  make_installed_game("demo", record);

  auto engine = start_engine();
  const auto handle = game(*engine, "demo")->running;
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->elsewhere);
  EXPECT_EQ(play_game(engine, "demo").error(), "Already running.");
  EXPECT_EQ(close_game(*engine, "demo").error(), kRunsElsewhereText);
  EXPECT_EQ(force_close_game(*engine, "demo").error(), kRunsElsewhereText);
  EXPECT_TRUE(running_after_two_checks(*engine, "demo"));

  other_users.stop();
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; })) << "the game's end was missed";
  EXPECT_EQ(read_running("demo"), record);
  auto again = start_engine();
  EXPECT_FALSE(game(*again, "demo")->running);
  EXPECT_EQ(read_running("demo"), record);
}

// A scan reads the game, an uninstall deletes it and clears its entry, then the scan merges what it
// read: the game must stay uninstalled, whether the table still lists it (from the catalogue) or a
// catalogue without it dropped it meanwhile, and the next refresh (automatic downloads on, a newer
// build out) must not start an update into the folders that are gone.
TEST_F(ScanTest, AScanThatReadAGameBeforeItsUninstallDoesNotBringItBack) {
  service.publish("demo", "1", {{"a.bin", random_bytes(3000, 1)}});
  service.publish("demo", "2", {{"a.bin", random_bytes(3000, 2)}});
  HoldAt merge(EngineOptions::HoldPoint::ScanMerge);
  auto options = quiet_options();
  options.hold_at = merge.hook();
  auto engine = start_engine(options);
  for (const bool dropped_meanwhile : {false, true}) {
    SCOPED_TRACE(dropped_meanwhile ? "dropped from the table meanwhile" : "kept in the table");
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));

    merge.arm();
    auto scanned = std::async(std::launch::async, [&] { rescan_libraries(engine); });
    ASSERT_TRUE(merge.wait_reached());
    ASSERT_TRUE(uninstall_game(engine, "demo", false));
    if (dropped_meanwhile) engine->update_state([](EngineState& s) { merge_catalogue(s, {}); });
    merge.release();
    ASSERT_EQ(scanned.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto g = game(*engine, "demo");
    if (dropped_meanwhile) {
      EXPECT_FALSE(g);
    } else {
      ASSERT_TRUE(g);
      EXPECT_FALSE(g->installed);
      EXPECT_FALSE(g->installed_version);
    }

    run_refresh(engine, true);
    ASSERT_TRUE(wait_idle(*engine, "demo"));
    g = game(*engine, "demo");
    ASSERT_TRUE(g);  // listed by the catalogue again
    EXPECT_FALSE(g->installed);
    EXPECT_FALSE(g->error);
    for (const auto& folder : {dirs("demo").install_dir, dirs("demo").download_dir, dirs("demo").state_dir}) {
      EXPECT_FALSE(fs::exists(folder)) << folder;
    }
  }
}

TEST_F(ScanTest, ACatalogueGameAdoptsTheInstallAndKeepsItsOwnFields) {
  make_game("foo", R"({"game":"foo","channel":"beta","name":"Disk name"})", "2");
  auto engine = start_engine();
  // Known from the catalogue only: not installed yet.
  engine->update_state([](EngineState& s) {
    s.games.clear();
    GameEntry g;
    g.slug = "foo";
    g.name = "Catalogue name";
    g.channel = "stable";
    g.channels["stable"] = client::ChannelInfo{};
    s.games.push_back(std::move(g));
  });
  rescan_libraries(engine);
  auto foo = game(*engine, "foo");
  EXPECT_EQ(foo->name, "Catalogue name");
  EXPECT_EQ(foo->channel, "beta");
  EXPECT_EQ(foo->installed_version, "2");
  EXPECT_TRUE(foo->installed);
  // Known as installed: a changed manifest.json on disk does not change the table.
  make_game("foo", R"({"game":"foo","channel":"beta"})", "5");
  rescan_libraries(engine);
  EXPECT_EQ(game(*engine, "foo")->installed_version, "2");
}

TEST_F(ScanTest, AStrayFileInTheStateFolderDropsThatLibrarysGames) {
  make_game("foo", R"({"game":"foo","channel":"stable"})", "1");
  write_bytes(library() / "state" / "stray", "not a folder");
  auto engine = start_engine();
  EXPECT_FALSE(game(*engine, "foo"));
  const auto libs = engine->read_state([](const EngineState& s) { return s.libraries; });
  EXPECT_TRUE(libs[0].available);
  EXPECT_EQ(libs[0].games, 0u);
}

}  // namespace
}  // namespace playvane::engine
