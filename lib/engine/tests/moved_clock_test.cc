// Launchers whose time namespace moves the boot clock, as checkpoint/restore tools and some
// sandboxes arrange: /proc shows each of them every process's start moved by its own clock, and
// a start that cannot be taken back to the machine's clock proves nothing. A running game is kept
// whatever clock the launcher that judges it reads.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include "nested_game_watch.h"
#include "scan_fixture.h"

namespace playvane::engine {
namespace {

using namespace test;

timespec boot_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return now;
}

std::uint64_t ticks_since_boot() {
  const timespec now = boot_clock();
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

class MovedClockTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a time namespace";
    if (!command_works(moved_clock(0, 0) + " true")) GTEST_SKIP() << "no time namespace can be made here";
  }
  // The command line that runs a program with the boot clock moved by `seconds` and `nanoseconds`.
  static std::string moved_clock(std::int64_t seconds, std::int64_t nanoseconds) {
    return std::string(PLAYVANE_MOVED_BOOT_CLOCK) + " " + std::to_string(seconds) + " " + std::to_string(nanoseconds);
  }
  // A clock moved back so far that a process started more than a second ago began before it read 0.
  static std::string clock_moved_before(const RunRecord& record) {
    const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    EXPECT_TRUE(wait_until([&] { return ticks_since_boot() > record.members.front().start + 3 * hz; }));
    return moved_clock(-static_cast<std::int64_t>(boot_clock().tv_sec - 1), 0);
  }
  // Runs the other launcher (after `runner`) on the game "demo" to its end: what it printed.
  std::string run_other_launcher(const std::string& runner, const std::string& name) {
    const fs::path out = tmp.path() / (name + ".out");
    GroupProcess other("exec timeout 60 " + runner + " " PLAYVANE_OTHER_LAUNCHER " '" + other_launcher_data().string() +
                       "' demo play > '" + out.string() + "' 2>&1");
    EXPECT_TRUE(other.reap_leader());
    return read_bytes(out);
  }
  // The other launcher found the game running: it started no second copy, and the record stays.
  void expect_kept(const std::string& printed, const RunRecord& record) {
    EXPECT_NE(printed.find("play=Already running.\n"), std::string::npos) << printed;
    const auto now = read_running("demo");
    EXPECT_EQ(now, record) << "the running game's record was replaced or deleted";
    if (now && now->group != record.group && now->pid_namespace == current_pid_namespace()) {
      ::kill(-static_cast<pid_t>(now->group), SIGKILL);  // the second copy
    }
  }
};

// The game started more than a second ago; a launcher whose clock was moved back to read 0 a second
// ago (the kernel allows it: only its own now must stay at 0 or more) sees the game's start wrapped
// around. It proves nothing: the game is kept, for the same user and for another.
TEST_F(MovedClockTest, AGameStartedBeforeTheClockOfALauncherMovedBackReadsZeroIsKept) {
  ASSERT_NO_FATAL_FAILURE(install_demo());
  fs::permissions(tmp.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const fs::path data = other_launcher_data();
  ASSERT_EQ(std::system(("chmod -R a+rwX '" + library().string() + "' '" + data.string() + "'").c_str()), 0);
  const std::string first = run_other_launcher("", "first");
  ASSERT_NE(first.find("play=ok\n"), std::string::npos) << first;
  const auto record = read_running("demo");
  ASSERT_TRUE(record);
  KillGroupAtEnd kill_game(record->group);
  const std::string moved_back = clock_moved_before(*record);
  for (const std::string user : {"", " setpriv --reuid=65534 --regid=65534 --clear-groups"}) {
    SCOPED_TRACE(user.empty() ? "the same user" : "another user");
    expect_kept(run_other_launcher(moved_back + user, "moved-back"), *record);
  }
}

// A clock moved by a part of a clock tick cannot be taken back to the machine's: the launcher's
// own running game is found by what else proves it (its mark) and kept.
TEST_F(MovedClockTest, ALauncherWhoseClockIsMovedByAPartOfATickKeepsItsGame) {
  ASSERT_NO_FATAL_FAILURE(install_demo());
  const std::string runner = moved_clock(1, 5000000);
  const std::string first = run_other_launcher(runner, "first");
  ASSERT_NE(first.find("play=ok\n"), std::string::npos) << first;
  const auto record = read_running("demo");
  ASSERT_TRUE(record);
  KillGroupAtEnd kill_game(record->group);
  expect_kept(run_other_launcher(runner, "second"), *record);
}

// An earlier launcher with its clock moved kept the game's start as its clock showed it, and said
// nothing of the clock: the start proves nothing, and the same launcher, updated, keeps the game.
TEST_F(MovedClockTest, ARecordOfAnEarlierLauncherWithItsClockMovedIsKept) {
  ASSERT_NO_FATAL_FAILURE(install_demo());
  const std::string runner = moved_clock(100000, 0);
  const std::string first = run_other_launcher(runner, "first");
  ASSERT_NE(first.find("play=ok\n"), std::string::npos) << first;
  auto record = read_running("demo");
  ASSERT_TRUE(record);
  KillGroupAtEnd kill_game(record->group);
  // As the earlier launcher wrote it: the start its clock showed, and no clock named.
  record->members.front().start += 100000 * static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  record->start_clock.reset();
  write_running("demo", *record);
  expect_kept(run_other_launcher(runner, "second"), *record);
}

// A container's launcher with its clock moved plays and quits; launchers outside any container,
// with their clocks moved forward, or back past the game's start, keep the container's game.
TEST_F(MovedClockTest, LaunchersOutsideWithTheirClocksMovedKeepAContainersGame) {
  const auto here = current_pid_namespace();
  if (!here || !is_initial_pid_namespace(*here)) GTEST_SKIP() << "the test does not run in the initial pid namespace";
  ASSERT_NO_FATAL_FAILURE(install_demo());
  const fs::path out = tmp.path() / "inside.out";
  GroupProcess init("exec timeout 300 " + in_own_pid_namespace() + " /bin/sh -c '" + moved_clock(50000, 0) +
                    " \"$0\" \"$1\" demo play > \"$2\" 2>&1; exec sleep 600' " PLAYVANE_OTHER_LAUNCHER " '" +
                    other_launcher_data().string() + "' '" + out.string() + "'");
  ASSERT_TRUE(wait_until([&] { return read_bytes(out).find("close=not asked\n") != std::string::npos; }))
      << read_bytes(out);
  ASSERT_NE(read_bytes(out).find("play=ok\n"), std::string::npos) << read_bytes(out);
  const auto record = read_running("demo");
  ASSERT_TRUE(record && record->pid_namespace != here);
  expect_kept(run_other_launcher(moved_clock(100000, 0), "forward"), *record);
  expect_kept(run_other_launcher(clock_moved_before(*record), "back"), *record);
}

}  // namespace
}  // namespace playvane::engine
