// A running game kept through a step of the system clock. btime of /proc/stat is the wall-clock
// time of boot and moves with every step (an NTP client's first sync, a resumed machine whose
// clock is set again, a user setting the time); here a copy of /proc/stat with btime moved takes
// the real one's place. In a mount namespace of the test's own (in_own_mount_namespace.sh) the copy
// is bind-mounted over /proc/stat, as every reader sees a step; elsewhere boot_time is pointed at
// it.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "jobs_fixture.h"
#include "playvane/engine/running_game.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using test::KillGroupAtEnd;
using test::wait_until;
using playvane::testing::read_bytes;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;

std::string mount_namespace() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/ns/mnt", ec).string();
}

// /proc/stat as it was, with btime moved by `seconds`, in the place of /proc/stat until dropped:
// mounted over it, or, without `mount`, where boot_time reads.
class SteppedBtime {
 public:
  SteppedBtime(const fs::path& copy, const std::string& real_stat, long long seconds, bool mount) {
    const std::string label = "\nbtime ";
    const auto at = real_stat.find(label);
    if (at == std::string::npos) return;
    const auto begin = at + label.size();
    const auto end = real_stat.find('\n', begin);
    const long long btime = std::stoll(real_stat.substr(begin, end - begin));
    write_bytes(copy, real_stat.substr(0, begin) + std::to_string(btime + seconds) + real_stat.substr(end));
    if (mount) {
      mounted_ = ::mount(copy.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) == 0;
    } else {
      set_proc_stat_file_for_testing(copy.string());
      redirected_ = true;
    }
  }
  ~SteppedBtime() {
    if (mounted_) ::umount2("/proc/stat", MNT_DETACH);
    if (redirected_) set_proc_stat_file_for_testing("");
  }
  SteppedBtime(const SteppedBtime&) = delete;
  SteppedBtime& operator=(const SteppedBtime&) = delete;
  bool in_place() const { return mounted_ || redirected_; }

 private:
  bool mounted_ = false;
  bool redirected_ = false;
};

class ClockStepTest : public JobsTest {
 protected:
  void SetUp() override {
    // Never mounted over the machine's own /proc: only where the script made a namespace.
    const char* outer = std::getenv("PLAYVANE_TEST_OUTER_MOUNTS");
    own_mounts_ = outer != nullptr && !mount_namespace().empty() && mount_namespace() != outer;
    write_bytes(library() / "library.json", "{\"format\":1,\"id\":\"lib-one\"}");
    real_stat_ = read_bytes("/proc/stat");
  }

  // `slug` installed at build 1 (whose launch file execs `sleep 600`) and played on `engine`, with
  // build 2 staged to install when the game closes: its group, or 0.
  std::uint32_t play_with_update_waiting(const std::shared_ptr<Engine>& engine, const std::string& slug) {
    service.publish(slug, "1", {{"run.sh", "#!/bin/sh\nexec sleep 600\n", true}}, launch_options("run.sh"));
    add_catalogue_game(*engine, slug);
    EXPECT_FALSE(run_job(engine, slug, JobKind::Install));
    EXPECT_TRUE(play_game(engine, slug));
    auto handle = game(*engine, slug)->running;
    if (!handle) return 0;
    service.publish(slug, "2", {{"run.sh", "#!/bin/sh\nexec sleep 601\n", true}}, launch_options("run.sh"));
    EXPECT_FALSE(run_job(engine, slug, JobKind::Update));
    EXPECT_EQ(game(*engine, slug)->staged_version, "2");
    std::lock_guard lock(handle->record_lock);
    return handle->record.group;
  }

  std::string real_stat_;
  bool own_mounts_ = false;
};

// btime moved forward and back, while the launcher watches the game and before a new launcher
// looks for it. In every case the game stays running, the update waits, and Close ends the game.
TEST_F(ClockStepTest, AGameIsKeptThroughAStepOfTheClock) {
  enum class When { WhileWatched, BeforeANewLauncher };
  struct Step {
    const char* slug;
    long long seconds;
    When when;
  };
  const std::vector<Step> steps = {
      {"ahead-watched", 90, When::WhileWatched},
      {"back-watched", -90, When::WhileWatched},
      {"ahead-restart", 90, When::BeforeANewLauncher},
      {"back-restart", -90, When::BeforeANewLauncher},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.slug);
    auto engine = start_engine();
    const std::uint32_t group = play_with_update_waiting(engine, step.slug);
    ASSERT_NE(group, 0u);
    KillGroupAtEnd cleanup(group);
    if (step.when == When::BeforeANewLauncher) {
      ASSERT_TRUE(engine->shutdown());
    }
    const SteppedBtime stepped(tmp.path() / (std::string(step.slug) + ".stat"), real_stat_, step.seconds,
                               own_mounts_);
    ASSERT_TRUE(stepped.in_place()) << "could not mount over /proc/stat";
    ASSERT_EQ(boot_time(), std::stoll(real_stat_.substr(real_stat_.find("\nbtime ") + 7)) + step.seconds);
    if (step.when == When::BeforeANewLauncher) engine = start_engine();

    EXPECT_TRUE(running_after_two_checks(*engine, step.slug)) << "the launcher let go of the running game";
    EXPECT_EQ(game(*engine, step.slug)->installed_version, "1") << "the update was applied while the game ran";
    EXPECT_EQ(game(*engine, step.slug)->staged_version, "2");
    EXPECT_TRUE(fs::exists(dirs(step.slug).state_dir / "running.json"));

    ASSERT_TRUE(close_game(*engine, step.slug));
    ASSERT_TRUE(wait_until([&] { return !game(*engine, step.slug)->running; }));
    if (step.when == When::BeforeANewLauncher) {
      // Started by the launcher that has ended: its zombie is this test's to reap.
      EXPECT_TRUE(wait_until([&] {
        int status = 0;
        return ::waitpid(static_cast<pid_t>(group), &status, WNOHANG) == static_cast<pid_t>(group);
      }));
    }
    EXPECT_TRUE(wait_until([&] { return !group_alive(group); })) << "Close did not end the game";
    // The game's end lets the waiting update in.
    EXPECT_TRUE(wait_until([&] { return game(*engine, step.slug)->installed_version == "2"; }));
    ASSERT_TRUE(engine->shutdown());
  }
}

// A game found from a record of the launcher before, whose starts are seconds since the epoch
// (btime plus the start ticks): a step of the clock while the launcher watches it moves every
// start read since, and proves nothing about the game. It stays running, and Close ends it.
TEST_F(ClockStepTest, AGameOfTheLauncherBeforeIsKeptThroughAStepOfTheClock) {
  for (const long long seconds : {90LL, -90LL}) {
    const std::string slug = seconds > 0 ? "ahead" : "back";
    SCOPED_TRACE(slug);
    auto engine = start_engine();
    const std::uint32_t group = play_with_update_waiting(engine, slug);
    ASSERT_NE(group, 0u);
    KillGroupAtEnd cleanup(group);
    ASSERT_TRUE(engine->shutdown());
    // The record as the launcher before wrote it.
    write_bytes(dirs(slug).state_dir / "running.json",
                run_record_json(RunRecord{group, {{group, process_start_time(group).value()}},
                                          static_cast<std::uint32_t>(::getsid(0))}));
    engine = start_engine();
    ASSERT_TRUE(game(*engine, slug)->running) << "the launcher did not find the game";
    ASSERT_TRUE(running_after_two_checks(*engine, slug));
    const SteppedBtime stepped(tmp.path() / (slug + ".stat"), real_stat_, seconds, own_mounts_);
    ASSERT_TRUE(stepped.in_place()) << "could not mount over /proc/stat";
    EXPECT_TRUE(running_after_two_checks(*engine, slug)) << "the launcher let go of the running game";

    ASSERT_TRUE(close_game(*engine, slug));
    EXPECT_TRUE(wait_until([&] {
      int status = 0;
      return ::waitpid(static_cast<pid_t>(group), &status, WNOHANG) == static_cast<pid_t>(group);
    }));
    EXPECT_TRUE(wait_until([&] { return game(*engine, slug)->installed_version == "2"; }));
    ASSERT_TRUE(engine->shutdown());
  }
}

}  // namespace
}  // namespace playvane::engine
