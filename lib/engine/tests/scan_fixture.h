// The fixture of the library scan's and the watcher's tests: games left on disk as launchers leave
// them, other programs' groups that took a game's number, launch scripts held at a gate, and the
// checks of a game found again or let go.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jobs_fixture.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/library_scan.h"
#include "proc_files.h"

namespace playvane::engine::test {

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

  // The game "demo" (a launch script that runs on, or `script`) installed by a launcher here, then
  // quit.
  void install_demo(const std::string& script = "#!/bin/sh\nexec sleep 600\n") {
    auto first = start_engine();
    service.publish("demo", "1", {{"run.sh", script, true}}, launch_options("run.sh"));
    add_catalogue_game(*first, "demo");
    ASSERT_FALSE(run_job(first, "demo", JobKind::Install));
    ASSERT_TRUE(first->shutdown());
  }
  // The data folder of a second launcher (other_launcher) sharing the library, open to everyone.
  fs::path other_launcher_data() {
    const fs::path data = tmp.path() / "other";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::all);
    write_bytes(data / "settings.json",
                "{\"api_url\":\"" + service.url() + "\",\"libraries\":[\"" + library().string() + "\"]}");
    fs::permissions(data / "settings.json", fs::perms::all);
    return data;
  }
  // The command that runs a program in a pid namespace of its own with /proc mounted for it, as a
  // sandbox runs a launcher: as root, or in a user namespace of its own otherwise.
  static std::string in_own_pid_namespace() {
    return ::geteuid() == 0 ? "unshare --pid --fork --mount-proc" : "unshare --map-root-user --pid --fork --mount-proc";
  }
  static bool command_works(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
};

}  // namespace playvane::engine::test
