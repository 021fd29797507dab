#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "playvane/engine/group_watch.h"
#include "scan_fixture.h"

namespace playvane::engine {
namespace {

using test::KillGroupAtEnd;
using test::ScanTest;
using test::wait_until;
namespace fs = std::filesystem;

// Watched games at the launcher's own watch interval: a shorter one would see a launch script's
// game while the script still lived, and hide what a check must not miss.
class WatchTest : public ScanTest {
 protected:
  WatchTest() { watch_interval = EngineOptions{}.watch_interval; }

  // running.json once its group's first process (the launch script) has gone and the watcher has
  // recorded what it left in the group; none when that does not come.
  std::optional<RunRecord> wait_for_hand_over(const std::string& slug, std::uint32_t group) {
    std::optional<RunRecord> record;
    if (!wait_until([&] {
          record = read_running(slug);
          return record && record->members.size() > 1 && !process_start_ticks(group);
        })) {
      return std::nullopt;
    }
    return record;
  }
};

// Launch scripts that start the game in the background and exit at once, and leave it nothing a
// launcher that starts could know it by: no mark in its environment (dropped, replaced, or written
// over by the program's title, at once or a moment later), no process running.json names yet, and
// no parent of the game's, also after a double fork. The launcher that watches the game keeps it
// for as long as its group lives: shown running, its update waiting, and its record naming the
// processes the script left. A new launcher finds the game by them, Close ends it, and the update
// is applied.
TEST_F(WatchTest, AGameAScriptStartedInTheBackgroundIsKeptForAsLongAsItsGroupLives) {
  const std::string title = R"(perl -e '$0 = "Game"; sleep 600')";
  const std::string title_later = R"(perl -e 'select(undef, undef, undef, 0.3); $0 = "Game"; sleep 600')";
  struct Row {
    std::string slug;
    std::string start;  // the line of the script that starts the game
  };
  const std::vector<Row> rows = {
      {"environment-dropped", "env -i /bin/sleep 600 &"},
      {"environment-replaced", "env -i HOME=/nowhere DISPLAY=:0 /bin/sleep 600 &"},
      {"title-over-environment", title + " &"},
      {"title-a-moment-later", title_later + " &"},
      {"double-fork-environment-dropped", "( env -i /bin/sleep 600 & )"},
      {"double-fork-title", "( " + title + " & )"},
  };
  auto first = start_engine();
  std::vector<std::unique_ptr<KillGroupAtEnd>> cleanups;
  std::map<std::string, std::uint32_t> groups;
  for (const auto& row : rows) {
    const std::uint32_t group = install_and_play(first, "#!/bin/sh\n" + row.start + "\nexit 0\n", row.slug);
    ASSERT_NE(group, 0u) << row.slug;
    cleanups.push_back(std::make_unique<KillGroupAtEnd>(group));
    groups[row.slug] = group;
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slug);
    const std::uint32_t group = groups[row.slug];
    const auto record = wait_for_hand_over(row.slug, group);
    ASSERT_TRUE(record) << "the watcher did not record what the script left";
    for (std::size_t i = 1; i < record->members.size(); ++i) {
      EXPECT_TRUE(runs_in_group(record->members[i], group, true));
    }
    EXPECT_TRUE(running_after_two_checks(*first, row.slug)) << "the watcher let go of the game";

    service.publish(row.slug, "2", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, launch_options("run.sh"));
    ASSERT_FALSE(run_job(first, row.slug, JobKind::Update));
    const auto g = game(*first, row.slug);
    EXPECT_EQ(g->notice, "Version 2 is ready. It installs when you close the game.");
    EXPECT_EQ(g->installed_version, "1");
    EXPECT_TRUE(g->running);
  }
  ASSERT_TRUE(first->shutdown());

  auto second = start_engine();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slug);
    ASSERT_TRUE(game(*second, row.slug)->running) << "a new launcher did not find the game";
    EXPECT_TRUE(running_after_two_checks(*second, row.slug)) << "the new launcher's watcher let go of the game";
    EXPECT_EQ(game(*second, row.slug)->installed_version, "1");
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slug);
    ASSERT_TRUE(close_game(*second, row.slug));
    EXPECT_TRUE(wait_until([&] { return !group_alive(groups[row.slug]); }));
    EXPECT_TRUE(wait_until([&] { return game(*second, row.slug)->installed_version == "2"; }))
        << "the update was not applied once the game ended";
    EXPECT_FALSE(game(*second, row.slug)->running);
    EXPECT_FALSE(read_running(row.slug));
  }
}

// A program of the launcher's session that joins the game's group (setpgid) takes the group's
// signals like the game's own processes: once the game's first process has ended it keeps the
// game running, the watcher records it, and Close ends it with the group.
TEST_F(WatchTest, AProgramThatJoinsTheGamesGroupIsWatchedAsTheGames) {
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
    bool done = false;
    ~Reaped() {
      if (done) return;
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reaped{joiner};
  ASSERT_TRUE(wait_until([&] {
    const auto stat = read_proc_stat(static_cast<std::uint32_t>(joiner));
    return stat && stat->group == group;
  }));

  ::kill(static_cast<pid_t>(group), SIGKILL);  // the game's first process ends; the program stays
  const auto record = wait_for_hand_over("demo", group);
  ASSERT_TRUE(record) << "the watcher let go of the group or did not record the program";
  EXPECT_EQ(record->members.back().pid, static_cast<std::uint32_t>(joiner));
  EXPECT_TRUE(running_after_two_checks(*engine, "demo"));

  ASSERT_TRUE(close_game(*engine, "demo"));
  int status = 0;
  ASSERT_EQ(::waitpid(joiner, &status, 0), joiner);
  reaped.done = true;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_TRUE(wait_until([&] { return !read_running("demo"); }));
}

}  // namespace
}  // namespace playvane::engine
