#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "jobs_fixture.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/refresh.h"
#include "proc_files.h"

namespace playvane::engine {
namespace {

using test::GroupProcess;
using test::HoldAt;
using test::JobsTest;
using test::KillGroupAtEnd;
using test::wait_until;
using playvane::testing::random_bytes;
using playvane::testing::read_bytes;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;

class ScanTest : public JobsTest {
 protected:
  void SetUp() override { write_bytes(library() / "library.json", "{\"format\":1,\"id\":\"lib-one\"}"); }

  // A game folder as an earlier launcher left it.
  void make_game(const std::string& folder, const std::string& install_json,
                 const std::optional<std::string>& version = std::nullopt) {
    write_bytes(library() / "state" / folder / "install.json", install_json);
    if (version) {
      core::Manifest m;
      m.game = folder;
      m.version = *version;
      m.launch = "run";
      m.files.push_back({"run", 10, std::string(64, 'a'), true, {}});
      write_bytes(library() / "state" / folder / "manifest.json", core::manifest_to_json(m));
    }
  }
  void write_running(const std::string& folder, const RunRecord& record) {
    write_bytes(library() / "state" / folder / "running.json", run_record_json(record));
  }
  static RunRecord record_of(pid_t pid) {
    const auto id = static_cast<std::uint32_t>(pid);
    return RunRecord{id, {{id, process_start_time(id).value_or(0)}}};
  }
  std::optional<RunRecord> read_running(const std::string& folder) const {
    const auto file = library() / "state" / folder / "running.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    auto parsed = parse_run_record(read_bytes(file));
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
  }
  // Another program of the user whose group took a number a game once had: made with setsid, as
  // a daemon makes its group (the group's and the session's id are its pid), it starts a child in
  // that group and exits, or, with `leader_stays`, waits for the child.
  struct Daemon {
    std::unique_ptr<GroupProcess> process;
    std::uint32_t group = 0;
    std::uint64_t start = 0;  // the leader's, read while it ran: a start time of this boot
    bool leader_stays = false;
    RunMember child;
    bool alive() const {
      return runs_in_group(child, group) && (!leader_stays || process_start_time(group) == start);
    }
  };
  Daemon start_daemon(const std::string& name, bool leader_stays) {
    const fs::path child_file = tmp.path() / (name + ".child");
    Daemon d;
    d.leader_stays = leader_stays;
    d.process = std::make_unique<GroupProcess>(
        "sleep 600 & echo $! > '" + child_file.string() + "'; " + (leader_stays ? "wait" : "exit 0"),
        GroupProcess::Leads::Session);
    d.group = static_cast<std::uint32_t>(d.process->pid());
    EXPECT_GT(d.group, 0u);
    d.start = process_start_time(d.group).value_or(0);
    EXPECT_NE(d.start, 0u);
    if (!leader_stays) {
      EXPECT_TRUE(d.process->reap_leader());
    }
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      return fs::file_size(child_file, ec) > 0 && read_bytes(child_file).back() == '\n';
    }));
    const auto child = static_cast<std::uint32_t>(std::stoul(read_bytes(child_file)));
    d.child = {child, process_start_time(child).value_or(0)};
    EXPECT_TRUE(runs_in_group(d.child, d.group));
    return d;
  }
  // The process runs in `group` as it did when its start was taken: in seconds since the epoch,
  // or, with `ticks`, in start ticks.
  static bool runs_in_group(const RunMember& m, std::uint32_t group, bool ticks = false) {
    const auto stat = read_proc_stat(m.pid);
    const auto start = ticks ? process_start_ticks(m.pid) : process_start_time(m.pid);
    return stat && process_lives(*stat) && stat->group == group && start == m.start;
  }
  // The session a launcher in this test's session records for the games it starts.
  static std::uint32_t this_session() { return static_cast<std::uint32_t>(::getsid(0)); }

  // The demo game with `script` as its launch file, installed and played on `engine`: its group,
  // or 0 when it did not start.
  std::uint32_t install_and_play(const std::shared_ptr<Engine>& engine, const std::string& script,
                                 const std::string& slug = "demo") {
    service.publish(slug, "1", {{"run.sh", script, true}}, launch_options("run.sh"));
    add_catalogue_game(*engine, slug);
    EXPECT_FALSE(run_job(engine, slug, JobKind::Install));
    EXPECT_TRUE(play_game(engine, slug));
    auto handle = game(*engine, slug)->running;
    if (!handle) return 0;
    std::lock_guard lock(handle->record_lock);
    return handle->record.group;
  }
  // running.json as Play writes it, of the game "played" started and ended on an engine of its own.
  std::optional<RunRecord> record_as_play_writes() {
    auto engine = start_engine();
    if (install_and_play(engine, "#!/bin/sh\nexec sleep 600\n", "played") == 0) return std::nullopt;
    auto written = read_running("played");
    EXPECT_TRUE(force_close_game(*engine, "played"));
    EXPECT_TRUE(wait_until([&] { return !game(*engine, "played")->running; }));
    return written;
  }
  // The game's record started on a watcher of `engine`, as the launcher's handle on a game.
  static void watch_as_running(const std::shared_ptr<Engine>& engine, const std::string& slug, const RunRecord& record) {
    auto handle = std::make_shared<RunningGame>();
    handle->record = record;
    engine->update_state([&](EngineState& s) { find_game(s, slug)->running = handle; });
    write_running_record(*engine, slug);
    start_watcher(engine, slug, handle);
  }
  // A game the watcher has let go, or never had: not running, no running.json, nothing to close.
  void expect_let_go(Engine& engine, const std::string& slug) {
    SCOPED_TRACE(slug);
    EXPECT_TRUE(wait_until([&] { return !game(engine, slug)->running; })) << "another group was taken for the game's";
    EXPECT_TRUE(wait_until([&] { return !read_running(slug); }));
    EXPECT_EQ(close_game(engine, slug).error(), "The game isn't running.");
    EXPECT_EQ(force_close_game(engine, slug).error(), "The game isn't running.");
  }

  // Lets a launch script waiting on the named pipe `gate` (`read go < gate`) go on, once it reads.
  static bool open_gate(const fs::path& gate) {
    int writer = -1;
    if (!wait_until([&] {
          writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails until it reads
          return writer >= 0;
        })) {
      return false;
    }
    const bool written = ::write(writer, "go\n", 3) == 3;
    ::close(writer);
    return written;
  }
  // A new launcher finds the demo game running and keeps it through its watcher's checks, and
  // Close ends the group and deletes running.json. With `reap`, the game's started process is this
  // test's to reap: the launcher that started it has ended, and this test process was that launcher.
  void expect_found_again_and_closed(std::uint32_t group, bool reap = false) {
    auto engine = start_engine();
    ASSERT_TRUE(game(*engine, "demo")->running) << "a new launcher did not find the game";
    EXPECT_TRUE(running_after_two_checks(*engine, "demo")) << "the new launcher's watcher let go of the game";
    ASSERT_TRUE(close_game(*engine, "demo"));
    ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
    if (reap) {
      EXPECT_TRUE(wait_until([&] {
        int status = 0;
        return ::waitpid(static_cast<pid_t>(group), &status, WNOHANG) == static_cast<pid_t>(group);
      }));
    }
    EXPECT_TRUE(wait_until([&] { return !group_alive(group); }));  // its last process may be unreaped a moment
    EXPECT_TRUE(wait_until([&] { return !read_running("demo"); }));
  }

  // running.json once the launch script has gone, been reaped by the launcher (a launcher that
  // ends first leaves it a zombie of this test process, in the group for good) and the watcher
  // has recorded what it left in the game's group; none when that does not come.
  std::optional<RunRecord> wait_for_processes_left(std::uint32_t group) {
    std::optional<RunRecord> record;
    const auto left = [&] {
      record = read_running("demo");
      return record && record->members.size() > 1 && !process_start_time(group);
    };
    if (!wait_until(left)) return std::nullopt;
    return record;
  }

  // A game per case whose running.json holds the case's record, found by a new engine: none is
  // taken for running, and Close and Force close signal nothing. A record whose group has ended or
  // is shown to be another program's (`stale`) is deleted; any other stays as it was, as do those
  // of earlier launchers while their group lives (they are judged by the wall clock).
  struct RunCase {
    const char* slug;
    RunRecord record;
    bool stale = false;
  };
  void expect_never_adopted(const std::vector<RunCase>& cases) {
    for (const auto& c : cases) make_installed_game(c.slug, c.record);
    auto engine = start_engine();
    for (const auto& c : cases) expect_not_adopted(*engine, c);
  }
  void make_installed_game(const std::string& slug, const std::optional<RunRecord>& running) {
    make_game(slug, R"({"game":")" + slug + R"(","channel":"stable"})", "1");
    if (running) write_running(slug, *running);
  }
  void expect_not_adopted(Engine& engine, const RunCase& c) {
    SCOPED_TRACE(c.slug);
    auto g = game(engine, c.slug);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->running);
    EXPECT_EQ(read_running(c.slug), c.stale ? std::nullopt : std::optional(c.record));
    EXPECT_EQ(close_game(engine, c.slug).error(), "The game isn't running.");
    EXPECT_EQ(force_close_game(engine, c.slug).error(), "The game isn't running.");
  }
};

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
// left a child. The record Play wrote, renamed to that number, must never hand that group over,
// with the session it recorded or without one, to a new launcher or to the watcher of a launcher
// that still runs: the game would show as running, and Close and Force close would signal the
// other program.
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
  enum class Seen { ByANewLauncher, ByTheWatcher };
  struct Face {
    const char* slug;
    Seen seen;
    RunRecord record;
  };
  const std::vector<Face> faces = {
      {"renamed", Seen::ByANewLauncher, renamed(true)},
      {"renamed-no-session", Seen::ByANewLauncher, renamed(false)},
      {"renamed-watched", Seen::ByTheWatcher, renamed(true)},
  };
  for (const auto& f : faces) {
    make_installed_game(f.slug, f.seen == Seen::ByANewLauncher ? std::optional(f.record) : std::nullopt);
  }
  auto engine = start_engine();
  for (const auto& f : faces) {
    if (f.seen == Seen::ByTheWatcher) watch_as_running(engine, f.slug, f.record);
  }
  for (const auto& f : faces) {
    if (f.seen == Seen::ByANewLauncher) {
      expect_not_adopted(*engine, {f.slug, f.record, true});
    } else {
      expect_let_go(*engine, f.slug);
    }
    EXPECT_TRUE(runs_in_group(child, group)) << f.slug << ": the other group's process was signalled";
  }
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
// environment does: while the launch script that started it lives, the watcher records it, so that
// it is still known as the game's once the script has ended, to the watcher and to a new launcher.
TEST_F(ScanTest, AGameProcessWithoutTheMarkIsKnownOnceRecorded) {
  const fs::path gate = tmp.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  auto first = start_engine();
  const std::uint32_t group =
      install_and_play(first, "#!/bin/sh\nenv -i /bin/sleep 600 &\nread go < '" + gate.string() + "'\nexit 0\n");
  ASSERT_NE(group, 0u);
  KillGroupAtEnd cleanup(group);
  ASSERT_TRUE(wait_until([&] {
    const auto record = read_running("demo");
    return record && record->members.size() == 2;
  })) << "the watcher did not record the process beside the script";

  ASSERT_TRUE(open_gate(gate));
  ASSERT_TRUE(wait_until([&] { return !process_start_ticks(group); }));  // ended and reaped
  EXPECT_TRUE(running_after_two_checks(*first, "demo")) << "the watcher let go of the game";
  ASSERT_TRUE(first->shutdown());
  expect_found_again_and_closed(group);
}

// Another program of the launcher's session that joins the game's group (setpgid) carries no mark
// and is no child of the game's: it is never recorded, and once the game has ended the group is
// not the game's any more. The watcher lets the game go, Close signals nothing, and the program
// lives on.
TEST_F(ScanTest, AProgramThatJoinsTheGamesGroupIsNeverTakenForTheGame) {
  auto engine = start_engine();
  const std::uint32_t group = install_and_play(engine, "#!/bin/sh\nexec sleep 600\n");
  ASSERT_NE(group, 0u);
  KillGroupAtEnd cleanup(group);
  const pid_t joiner = ::fork();
  if (joiner == 0) {
    if (::setpgid(0, static_cast<pid_t>(group)) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_GT(joiner, 0);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reaped{joiner};
  ASSERT_TRUE(wait_until([&] {
    const auto stat = read_proc_stat(static_cast<std::uint32_t>(joiner));
    return stat && stat->group == group;
  }));
  EXPECT_TRUE(running_after_two_checks(*engine, "demo"));
  const auto record = read_running("demo");
  ASSERT_TRUE(record);
  for (const auto& m : record->members) EXPECT_NE(m.pid, static_cast<std::uint32_t>(joiner)) << "the program was recorded";

  ::kill(static_cast<pid_t>(group), SIGKILL);  // the game ends; the program stays in its group
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; })) << "the program was taken for the game";
  EXPECT_TRUE(wait_until([&] { return !read_running("demo"); }));
  EXPECT_EQ(close_game(*engine, "demo").error(), "The game isn't running.");
  EXPECT_EQ(force_close_game(*engine, "demo").error(), "The game isn't running.");
  int status = 0;
  EXPECT_EQ(::waitpid(joiner, &status, WNOHANG), 0) << "the program was signalled";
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
