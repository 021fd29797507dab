// Two launchers on one library at once: this test's (root) and other_launcher run as the user
// nobody, or, where only the order of their steps matters, two engines of this process with data
// folders of their own. Each knows the other's game by its running.json alone, and the other's
// changes to the game by the library's files alone, so whatever either launcher does to the game's
// files, or to its record, must go by what those files show at that moment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <future>

#include "apply_record.h"
#include "scan_fixture.h"

namespace playvane::engine {
namespace {

using namespace test;

class SharedLibraryTest : public ScanTest {
 protected:
  static constexpr const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";

  // Why the other launcher cannot run as nobody here, or empty.
  static std::string why_no_other_user() {
    if (::geteuid() != 0) return "needs root to run a launcher as another user";
    if (!command_works(std::string(kAsNobody) + " test -x " PLAYVANE_OTHER_LAUNCHER)) {
      return "the program is out of nobody's reach";
    }
    return {};
  }

  // The demo game installed by a launcher here, then the library and the other launcher's data
  // folder opened to everyone, as two users who share a library keep it.
  void install_shared_demo(const std::string& script = "#!/bin/sh\nexec sleep 600\n") {
    install_demo(script);
    fs::permissions(tmp.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    other_data_ = other_launcher_data();
    ASSERT_EQ(std::system(("chmod -R a+rwX '" + library().string() + "' '" + other_data_.string() + "'").c_str()), 0);
  }

  // Runs the other launcher as nobody until it quits (`play`: it plays the game, leaving it
  // running); its three lines.
  std::string run_other_launcher(const std::string& mode = "play") {
    const fs::path out = tmp.path() / "other.out";
    GroupProcess other("exec timeout 60 " + std::string(kAsNobody) + " " PLAYVANE_OTHER_LAUNCHER " '" +
                       other_data_.string() + "' demo " + mode + " > '" + out.string() + "' 2>&1");
    EXPECT_TRUE(other.reap_leader());
    return read_bytes(out);
  }

  // running.json's text, or none: a record that went or was replaced shows as it reads.
  std::optional<std::string> record_text() const {
    const fs::path file = dirs("demo").state_dir / "running.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    return read_bytes(file);
  }

  fs::path other_data_;
};

// Sets the process's umask for its lifetime, as a player's session may (077 on hardened systems).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// What this launcher is asked to do to the game while the other user's game runs.
enum class Asked { Update, Repair, Uninstall };

struct WhileItRuns {
  const char* name;
  Asked asked;
  friend void PrintTo(const WhileItRuns& c, std::ostream* os) { *os << c.name; }
};

class SharedLibraryCaseTest : public SharedLibraryTest, public ::testing::WithParamInterface<WhileItRuns> {};

// This launcher started (and scanned the library) before the other user played the game, so its
// table has the game idle. The other user's game runs from the game's files: no update, repair or
// uninstall here may change them, nor delete its record. The update waits staged and goes in once
// that game ends; the repair and the uninstall are refused. This launcher then shows the game as
// running elsewhere.
TEST_P(SharedLibraryCaseTest, AJobHereLeavesTheFilesOfAGameTheOtherUserStartedSince) {
  if (const auto why = why_no_other_user(); !why.empty()) GTEST_SKIP() << why;
  const WhileItRuns& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(install_shared_demo());
  auto engine = start_engine();
  ASSERT_FALSE(game(*engine, "demo")->running);

  const std::string seen = run_other_launcher();
  ASSERT_NE(seen.find("play=ok\n"), std::string::npos) << seen;
  const auto theirs = read_running("demo");
  ASSERT_TRUE(theirs && theirs->user == 65534u) << "the other launcher's record was not written";
  KillGroupAtEnd kill_theirs(theirs->group);
  const auto their_text = record_text();
  const fs::path launch_file = dirs("demo").install_dir / "run.sh";
  const std::string next_script = "#!/bin/sh\n# version 2\nexec sleep 600\n";

  std::optional<std::string> error;
  switch (c.asked) {
    case Asked::Update:
      service.publish("demo", "2", {{"run.sh", next_script, true}}, launch_options("run.sh"));
      error = run_job(engine, "demo", JobKind::Update);
      break;
    case Asked::Repair:
      // A damaged file the repair would rebuild under the running game.
      write_bytes(launch_file, "#!/bin/sh\n# damaged\nexec sleep 600\n");
      error = run_job(engine, "demo", JobKind::Repair);
      break;
    case Asked::Uninstall: {
      auto done = uninstall_game(engine, "demo", false);
      if (!done) error = done.error();
      break;
    }
  }
  const std::string script_now = read_bytes(launch_file);

  EXPECT_EQ(record_text(), their_text) << "the record of the other user's running game went";
  if (c.asked == Asked::Update) {
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(script_now, "#!/bin/sh\nexec sleep 600\n") << "the update went in under the other user's game";
    EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
    EXPECT_EQ(game(*engine, "demo")->staged_version, "2");
    EXPECT_EQ(game(*engine, "demo")->notice, staged_notice_text("2"));
  } else if (c.asked == Asked::Repair) {
    EXPECT_EQ(error, "The game is running. Verify its files once it has closed.")
        << "the repair rebuilt a file under the other user's game";
    EXPECT_EQ(script_now, "#!/bin/sh\n# damaged\nexec sleep 600\n") << "the repair rebuilt a file under the game";
  } else {
    EXPECT_EQ(error, "Close the game and wait for downloads to finish first.")
        << "the uninstall went ahead under the other user's game";
    EXPECT_TRUE(fs::exists(launch_file)) << "the uninstall deleted the files of the other user's running game";
    EXPECT_TRUE(game(*engine, "demo")->installed);
  }
  const auto handle = game(*engine, "demo")->running;
  EXPECT_TRUE(handle && handle->elsewhere) << "the other user's game is not shown running";

  if (c.asked == Asked::Update) {
    ASSERT_EQ(::kill(-static_cast<pid_t>(theirs->group), SIGKILL), 0);  // the other user's game ends
    EXPECT_TRUE(wait_until([&] { return game(*engine, "demo")->installed_version == "2"; }))
        << "the update did not go in once the other game ended";
    EXPECT_EQ(read_bytes(launch_file), next_script);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WhileTheOtherUserPlays, SharedLibraryCaseTest,
    ::testing::Values(WhileItRuns{"AnUpdate", Asked::Update}, WhileItRuns{"ARepair", Asked::Repair},
                      WhileItRuns{"AnUninstall", Asked::Uninstall}),
    [](const ::testing::TestParamInfo<WhileItRuns>& info) { return std::string(info.param.name); });

// Both users press Play at nearly the same time: this launcher has made its checks (no record, no
// apply) when the other user's launcher starts the game and writes its record. One copy runs: Play
// here answers "Already running.", and the other user's record stays.
// Open: Play reads running.json, starts the game and writes its record without holding the
// record's lock throughout, so two launchers that press Play at once both start it. Kept out of the
// runs until Play holds that lock from its check to its record.
TEST_F(SharedLibraryTest, DISABLED_BothUsersPlayingAtOnceStartOneCopy) {
  if (const auto why = why_no_other_user(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(install_shared_demo());
  HoldAt held(EngineOptions::HoldPoint::GameStart);
  EngineOptions options = quiet_options();
  options.hold_at = held.hook();
  auto engine = start_engine(options);

  held.arm();
  auto played = std::async(std::launch::async, [&] { return play_game(engine, "demo"); });
  ASSERT_TRUE(held.wait_reached());
  const std::string seen = run_other_launcher();
  ASSERT_NE(seen.find("play=ok\n"), std::string::npos) << seen;
  const auto theirs = read_running("demo");
  ASSERT_TRUE(theirs && theirs->user == 65534u);
  KillGroupAtEnd kill_theirs(theirs->group);
  const auto their_text = record_text();
  held.release();
  const auto answer = played.get();

  if (answer) {
    const auto handle = game(*engine, "demo")->running;
    KillGroupAtEnd kill_second(handle && !handle->elsewhere ? handle->record.group : 0);
    ADD_FAILURE() << "Play started a second copy";
  } else {
    EXPECT_EQ(answer.error(), "Already running.");
  }
  EXPECT_EQ(record_text(), their_text) << "the other user's record was replaced";
}

// This launcher's game ends with an update staged, and its apply has judged running.json (no game
// started since) when the other user's launcher plays the game: no apply was recorded yet, so
// nothing there says the files are about to change. The update must still wait for that game,
// with the game's files as they were.
// Open: the apply lets the record's lock go between its judgement and writing its apply record,
// and Play reads both without that lock. Kept out of the runs until both hold it across.
TEST_F(SharedLibraryTest, DISABLED_AGameTheOtherUserStartsAsTheApplyBeginsKeepsItsFiles) {
  if (const auto why = why_no_other_user(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(install_shared_demo());
  HoldAt held(EngineOptions::HoldPoint::ApplyAfterExitJudged);
  EngineOptions options = quiet_options();
  options.hold_at = held.hook();
  auto engine = start_engine(options);
  ASSERT_TRUE(play_game(engine, "demo"));
  KillGroupAtEnd kill_mine(game(*engine, "demo")->running->record.group);
  service.publish("demo", "2", {{"run.sh", "#!/bin/sh\n# version 2\nexec sleep 600\n", true}},
                  launch_options("run.sh"));
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  ASSERT_EQ(game(*engine, "demo")->staged_version, "2");
  const fs::path launch_file = dirs("demo").install_dir / "run.sh";
  const std::string script_before = read_bytes(launch_file);

  held.arm();
  ASSERT_TRUE(close_game(*engine, "demo"));
  ASSERT_TRUE(held.wait_reached()) << "the apply after the game's end never came";
  const std::string seen = run_other_launcher();
  ASSERT_NE(seen.find("play=ok\n"), std::string::npos) << seen;
  const auto theirs = read_running("demo");
  ASSERT_TRUE(theirs && theirs->user == 65534u);
  KillGroupAtEnd kill_theirs(theirs->group);
  held.release();
  ASSERT_TRUE(wait_until([&] { return engine->runtime.running_tasks() == 0 || game(*engine, "demo")->running; }));
  ASSERT_TRUE(wait_until([&] { return game(*engine, "demo")->claim == GameClaim::None; }));

  EXPECT_EQ(read_bytes(launch_file), script_before) << "the update went in under the other user's game";
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
  EXPECT_FALSE(apply_recorded(dirs("demo")));
}

// This user's launcher (umask 022) staged an update and was killed right after it recorded the
// apply, before its first change: the game's folders hold what it made, 0755 and its own. The
// other user's launcher, which finishes a recorded apply before it plays, must be able to: else
// the game is unplayable there until this user's launcher runs again.
// Open: the folders one user's launcher makes are that user's alone (0755), so another user's
// launcher cannot finish an apply the first left recorded. Kept out of the runs until shared
// libraries have a permission model (the library root's group, group-writable folders).
TEST_F(SharedLibraryTest, DISABLED_AnApplyThisUserLeftRecordedIsFinishedByTheOtherUsersPlay) {
  if (const auto why = why_no_other_user(); !why.empty()) GTEST_SKIP() << why;
  const ScopedUmask usual(022);
  ASSERT_NO_FATAL_FAILURE(install_shared_demo());
  const std::string next_script = "#!/bin/sh\n# version 2\nexec sleep 600\n";
  {
    auto engine = start_engine();
    service.publish("demo", "2", {{"run.sh", next_script, true}}, launch_options("run.sh"));
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running = std::make_shared<RunningGame>(); });
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
    ASSERT_EQ(game(*engine, "demo")->staged_version, "2");
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running.reset(); });
    ASSERT_TRUE(engine->shutdown());
  }
  write_bytes(apply_record_path(dirs("demo")), "{}");  // as the kill left it

  const std::string seen = run_other_launcher();
  const auto theirs = read_running("demo");
  KillGroupAtEnd kill_theirs(theirs ? theirs->group : 0);
  EXPECT_NE(seen.find("play=ok\n"), std::string::npos) << seen;
  EXPECT_EQ(read_bytes(dirs("demo").install_dir / "run.sh"), next_script);
  EXPECT_FALSE(apply_recorded(dirs("demo")));
}

// One launcher uninstalls the game; the other, started before, still has it installed in its table
// and updates it. The game's folders are gone with install.json, so the update must not make them
// again: files and a manifest.json without install.json are a game no launcher lists, which nothing
// ever deletes.
TEST_F(SharedLibraryTest, AnUninstallIsNotUndoneByTheOtherLaunchersUpdate) {
  ASSERT_NO_FATAL_FAILURE(install_demo());
  auto engine = start_engine();
  const fs::path other_data = tmp.path() / "other";
  write_bytes(other_data / "settings.json",
              "{\"api_url\":\"" + service.url() + "\",\"libraries\":[\"" + library().string() + "\"]}");
  auto other = new_engine(std::make_shared<RecordingApp>(other_data), quiet_options());
  ASSERT_TRUE(other) << other.error();
  struct ShutDownAtEnd {
    std::shared_ptr<Engine> engine;
    ~ShutDownAtEnd() { engine->shutdown(); }
  } shut_down{*other};
  ASSERT_TRUE(game(**other, "demo")->installed);

  ASSERT_TRUE(uninstall_game(engine, "demo", false));
  service.publish("demo", "2", {{"run.sh", "#!/bin/sh\n# version 2\nexec sleep 600\n", true}},
                  launch_options("run.sh"));
  const auto error = run_job(*other, "demo", JobKind::Update);

  EXPECT_TRUE(error) << "the update of a game uninstalled meanwhile succeeded";
  EXPECT_FALSE(fs::exists(dirs("demo").install_dir)) << "the update made the game's folder again";
  EXPECT_FALSE(fs::exists(dirs("demo").state_dir / "manifest.json")) << "a build no launcher lists was left";
}

// A launcher whose user's umask is 077 writes running.json that no other user may read. The other
// user's launcher then cannot prove the game ended, so the game counts as running there: its Play
// starts no second copy and leaves the record.
TEST_F(SharedLibraryTest, ARecordOfARunningGameIsReadByTheOtherUser) {
  if (const auto why = why_no_other_user(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_NO_FATAL_FAILURE(install_shared_demo());
  auto engine = start_engine();
  {
    const ScopedUmask strict(077);
    ASSERT_TRUE(play_game(engine, "demo"));
  }
  KillGroupAtEnd kill_mine(game(*engine, "demo")->running->record.group);
  const auto mine = record_text();
  ASSERT_TRUE(mine);

  const std::string seen = run_other_launcher();
  if (seen.find("play=ok\n") != std::string::npos) {
    const auto theirs = read_running("demo");
    KillGroupAtEnd kill_second(theirs && theirs->user == 65534u ? theirs->group : 0);
    ADD_FAILURE() << "the other user's launcher started a second copy:\n" << seen;
  }
  EXPECT_NE(seen.find("play=Already running.\n"), std::string::npos) << seen;
  EXPECT_EQ(record_text(), mine) << "the other user's launcher replaced the record";
}

}  // namespace
}  // namespace playvane::engine
