// A player's ways around a drive that stops and may come back: a game behind a link onto a drive
// that never answers again, a game let go of and installed elsewhere before its drive wakes, and a
// library let go of and added again once its drive answers. Through the real dispatcher, with an
// exFAT drive whose FUSE driver is stopped, in the namespace of testing/in_own_mount_namespace.sh
// (ctest runs this there); elsewhere the tests skip.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "drive_commands_fixture.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/game_lock.h"
#include "playvane/engine/game_files.h"
#include "playvane/testing/slow_drive.h"

namespace playvane::app::test {
namespace {

namespace fs = std::filesystem;
using engine::test::wait_until;
using playvane::testing::ImageDrive;

class DriveOwnerBreakTest : public DriveCommandsTest {
 protected:
  std::optional<engine::GameEntry> game(engine::Engine& engine, const std::string& slug) {
    return engine.read_state([&](const engine::EngineState& s) -> std::optional<engine::GameEntry> {
      const auto* g = engine::find_game(s, slug);
      return g ? std::optional<engine::GameEntry>(*g) : std::nullopt;
    });
  }
  std::string where(engine::Engine& engine, const std::string& slug) {
    const auto g = game(engine, slug);
    if (!g) return "(not listed)";
    std::string shown = g->installed ? g->installed->path.string() : std::string("(not installed)");
    shown += g->installed_version ? " at " + *g->installed_version : std::string(" with no version");
    if (g->job) shown += " (a job)";
    if (g->claim != engine::GameClaim::None) shown += " (claimed)";
    return shown;
  }
  // For as long as the jobs move (job_progress.h).
  bool installed_in(engine::Engine& engine, const std::string& slug, const fs::path& library) {
    return engine::test::wait_while_jobs_move(engine, [&] {
      const auto g = game(engine, slug);
      return g && g->installed && g->installed->path == library && g->installed_version && !g->job;
    }, kPatience);
  }
  // No wait shown, and no game with a job, a process or a claim, waited for as long as the jobs move.
  bool all_done(engine::Engine& engine) {
    return engine::test::wait_while_jobs_move(engine, [&] {
      return engine.read_state([](const engine::EngineState& s) {
        return s.drive_waits.empty() && std::none_of(s.games.begin(), s.games.end(), [](const engine::GameEntry& g) {
                 return g.job || g.running || g.claim != engine::GameClaim::None;
               });
      });
    }, kPatience);
  }

  // Set by a test: the next scan stops the drive once it has read it, before it merges.
  std::atomic<bool> stop_at_merge{false};
  std::unique_ptr<ImageDrive::StoppedDriver> stopped_at_merge;
  std::atomic<bool> drive_stopped{false};
};

// "far" is in the first library, its folder moved onto the exFAT drive and linked back; that drive
// then stops for good. The player uninstalls it, and cancels once the uninstall waits. The game's
// own drive gives no answer: the player expects to let go of it (forget_game) and to install it
// into another library, as for any game whose drive gives none.
// Fails now: forget_game and the install into the other library both answer "Already working on
// this game.", and the game stays claimed by the cancelled uninstall until the far drive answers.
TEST_F(DriveOwnerBreakTest, DISABLED_AGameBehindALinkOntoADeadDriveCanBeLetGoOfAfterItsUninstallIsCancelled) {
  auto engine = start_launcher([](engine::EngineOptions& o) { o.drive_answer_bound = std::chrono::seconds(2); });
  publish({"far", "near"});
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  first = data_dir() / "library";
  ASSERT_EQ(outcome(call("install", R"({"slug":"far"})")), "ok:null");
  ASSERT_TRUE(installed(*engine, "far"));
  const fs::path other = tmp.mkdir("other");
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", other.string()}}.dump())), "ok:null");
  if (!move_onto_far_drive("far")) GTEST_SKIP() << drive->error();
  const auto far = client::game_dirs(first, "far").value();

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto uninstall = send("uninstall", {{"slug", "far"}, {"deleteExtras", false}});
  const auto waiting = shown_wait(*engine, "uninstall", first);
  ASSERT_TRUE(waiting) << "shown: " << shown_waits(*engine);
  ASSERT_EQ(outcome(call("cancel", nlohmann::json{{"wait", *waiting}}.dump())), "ok:null");
  const std::string cancelled = answer_of(*uninstall, kAnswerBound);
  EXPECT_EQ(cancelled.rfind("err:Cancelled.", 0), 0u) << cancelled;

  auto forget = send("forget_game", {{"slug", "far"}});
  EXPECT_EQ(answer_of(*forget, kPatience), "ok:null") << "far: " << where(*engine, "far");
  auto install = send("install", {{"slug", "far"}, {"library", other.string()}});
  EXPECT_EQ(answer_of(*install, kPatience), "ok:null") << "far: " << where(*engine, "far");
  EXPECT_TRUE(installed_in(*engine, "far", other)) << "far: " << where(*engine, "far");
  // The far drive is never resumed by the player; the test's own end lets its driver go.
  stopped.resume();
}

// "far" on the stopped drive is let go of (forget_game) and installed into the first library. The
// drive then wakes, its library still listed, and a refresh reads it: the game the player installed
// since stays where it is, with its version, and its uninstall there works.
TEST_F(DriveOwnerBreakTest, AGameLetGoOfAndInstalledElsewhereStaysThereWhenItsDriveWakes) {
  auto engine = start_launcher([](engine::EngineOptions& o) { o.drive_answer_bound = std::chrono::seconds(2); });
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());
  auto forget = send("forget_game", {{"slug", "far"}});
  ASSERT_EQ(answer_of(*forget), "ok:null");
  auto install = send("install", {{"slug", "far"}});
  ASSERT_EQ(answer_of(*install), "ok:null");
  ASSERT_TRUE(installed_in(*engine, "far", first)) << "far: " << where(*engine, "far");

  stopped.resume();
  EXPECT_TRUE(wait_until([&] { return answering(*engine, second) == true; }, kPatience));
  EXPECT_EQ(outcome(call("refresh")), "ok:null");
  EXPECT_TRUE(installed_in(*engine, "far", first)) << "far: " << where(*engine, "far");
  EXPECT_EQ(outcome(call("uninstall", R"({"slug":"far","deleteExtras":false})")), "ok:null")
      << "far: " << where(*engine, "far");
  EXPECT_FALSE(fs::exists(first / "games" / "far" / "run.sh"));
  EXPECT_TRUE(fs::exists(second / "games" / "far" / "run.sh")) << "the copy let go of was deleted";
}

// The second library is let go of while its drive is stopped, with work out there (a Verify). The
// drive then answers, and the player adds the library again: its game shows installed there, and
// every command on it works as on any other: nothing of the earlier let-go ends the new work.
TEST_F(DriveOwnerBreakTest, ALibraryLetGoOfAndAddedAgainOnceItsDriveAnswersWorksAsAnyOther) {
  const auto repairs_ended = std::make_shared<std::atomic<int>>(0);
  auto engine = start_launcher([&](engine::EngineOptions& o) {
    o.drive_answer_bound = std::chrono::seconds(2);
    o.on_job_end = [repairs_ended](const std::string& slug, engine::JobKind kind) {
      if (slug == "far" && kind == engine::JobKind::Repair) ++*repairs_ended;
    };
  });
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();

  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    ASSERT_EQ(outcome(call("repair", R"({"slug":"far"})")), "ok:null");
    auto removal = send("remove_library", {{"path", second.string()}});
    ASSERT_EQ(answer_of(*removal), "ok:null");
    EXPECT_EQ(where(*engine, "far"), "(not installed) with no version");
  }
  // The drive answers: the work stuck there ends, finding itself let go of, and gives back the
  // game's lock. The library is no longer listed, so no status tells that end; and the game's lock
  // free is no sign of it either, as the repair may still be on its way to taking it.
  const auto far = client::game_dirs(second, "far").value();
  ASSERT_TRUE(wait_until([&] { return repairs_ended->load() == 1; }, kPatience)) << "the work let go of never ended";
  EXPECT_TRUE(static_cast<bool>(client::lock_game(far.state_dir))) << "the work let go of kept the game's lock";

  auto added = send("add_library", {{"path", second.string()}});
  ASSERT_EQ(answer_of(*added), "ok:null") << "waits: " << shown_waits(*engine);
  EXPECT_TRUE(installed_in(*engine, "far", second)) << "far: " << where(*engine, "far");
  EXPECT_EQ(outcome(call("repair", R"({"slug":"far"})")), "ok:null");
  EXPECT_TRUE(installed_in(*engine, "far", second)) << "far: " << where(*engine, "far");
  EXPECT_EQ(game(*engine, "far")->error.value_or("none"), "none");
  auto play = send("play", {{"slug", "far"}});
  EXPECT_EQ(answer_of(*play), "ok:null");
  EXPECT_TRUE(wait_until([&] {
    const auto g = game(*engine, "far");
    return g && !g->running && g->claim == engine::GameClaim::None;
  }, kPatience));
  auto uninstall = send("uninstall", {{"slug", "far"}, {"deleteExtras", false}});
  EXPECT_EQ(answer_of(*uninstall), "ok:null") << "far: " << where(*engine, "far");
  EXPECT_FALSE(fs::exists(second / "games" / "far" / "run.sh"));
}

// A killed uninstall of "far" (its mark left in the second library) is being finished when the
// drive stops, and the player removes the library: with another game there ("near") it is let go
// of, its drive giving no answer; alone, it holds no game the table shows. Either way the removal
// answers while the finish is still out on the stopped drive, and so the finish is ended with it:
// once the drive answers, nothing more is deleted there in this session.
class KilledFinishRemovalTest : public DriveOwnerBreakTest, public ::testing::WithParamInterface<bool> {};

// Fails now, in both cases: the finish, already past its look at the let-go mark when the drive
// stopped, deletes every file of the game once the drive answers; let go of, the removal's message
// said "their files on that drive are kept".
TEST_P(KilledFinishRemovalTest, DISABLED_AFinishOfAKilledUninstallOutWhenItsLibraryIsRemovedDeletesNothingMore) {
  const bool another_game = GetParam();
  auto engine = start_launcher([&](engine::EngineOptions& o) {
    o.drive_answer_bound = std::chrono::seconds(2);
    o.hold_at = [&](engine::EngineOptions::HoldPoint point, std::string_view) {
      // The read has found the mark; the drive stops before the finish's first call.
      if (point == engine::EngineOptions::HoldPoint::ScanMerge && stop_at_merge.exchange(false)) {
        stopped_at_merge.reset(new ImageDrive::StoppedDriver(drive->stop_driver()));
        drive_stopped = true;
      }
    };
  });
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();
  if (another_game) {
    ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", "near"}, {"library", second.string()}}.dump())),
              "ok:null");
    ASSERT_TRUE(installed_in(*engine, "near", second));
  }
  const auto far = client::game_dirs(second, "far").value();
  // What an uninstall killed right after its mark leaves: install.json renamed to the mark.
  fs::rename(far.state_dir / "install.json", far.state_dir / "uninstalling");
  ASSERT_TRUE(fs::exists(far.install_dir / "run.sh"));

  stop_at_merge = true;
  auto refresh = send("refresh", nlohmann::json::object());
  ASSERT_TRUE(wait_until([&] { return drive_stopped.load(); }, kPatience)) << "the scan never merged";
  ASSERT_TRUE(stopped_at_merge->stopped());
  // The finish is out on the stopped drive.
  ASSERT_TRUE(wait_until([&] { return !engine->drive_waits.start(far.install_dir.string(), [] {}).ours; }, kPatience));
  auto removal = send("remove_library", {{"path", second.string()}});
  ASSERT_EQ(answer_of(*removal), "ok:null");
  const bool finish_out = !engine->drive_waits.start(far.install_dir.string(), [] {}).ours;
  const std::string told =
      engine->read_state([](const engine::EngineState& s) { return s.message ? s.message->text : std::string(); });
  stopped_at_merge->resume();
  (void)answer_of(*refresh);
  // The finish stuck on the drive ends once it answers.
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  const auto ticket = engine->drive_waits.start(far.install_dir.string(), [] {});
  if (engine->drive_waits.after_end(ticket, [ended] { ended->set_value(); })) {
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  }
  if (finish_out) {
    EXPECT_TRUE(fs::exists(far.install_dir / "run.sh") && fs::exists(far.install_dir / "data.bin"))
        << "the removal answered (\"" << told << "\") while the finish was out on the stopped drive, and the "
        << "finish deleted the game's files once the drive answered";
  }
  if (another_game) EXPECT_TRUE(fs::exists(second / "games" / "near" / "run.sh"));
}

INSTANTIATE_TEST_SUITE_P(Removals, KilledFinishRemovalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LetGoOf") : std::string("HoldingNoGame");
                         });

// The drive to stop once the uninstall has deleted its first file, and the stop then made.
std::atomic<const ImageDrive*> drive_to_stop_in_deletion{nullptr};
std::unique_ptr<ImageDrive::StoppedDriver> stopped_in_deletion;
std::atomic<bool> deletion_stopped{false};

void stop_after_first_file(engine::UninstallStep step, const client::GameDirs&) {
  if (step != engine::UninstallStep::FileDeleted) return;
  if (const ImageDrive* drive = drive_to_stop_in_deletion.exchange(nullptr)) {
    stopped_in_deletion.reset(new ImageDrive::StoppedDriver(drive->stop_driver()));
    deletion_stopped.store(true);
  }
}

// The drive stops once "far"'s uninstall has deleted a file; the player cancels (the deletion goes
// on once the drive answers, as the answer says) and lets go of the library, which holds "near"
// too. The removal lets go of the drive after a look of the bound, and its message must not say
// that far's files are kept, as far's deletion had begun and ends once the drive answers.
// Fails now, twice: the removal waits for far's uninstall with the library shown answering, and
// goes on only once a scan (here a refresh; else the next one, a minute or minutes later) finds
// the drive silent; then it says "their files on that drive are kept", and far's files are deleted
// once the drive answers.
TEST_F(DriveOwnerBreakTest, DISABLED_ALibraryStoppedMidDeletionIsLetGoOfAtOnceWithoutSayingThoseFilesAreKept) {
  auto engine = start_launcher([](engine::EngineOptions& o) { o.drive_answer_bound = std::chrono::seconds(2); });
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();
  ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", "near"}, {"library", second.string()}}.dump())), "ok:null");
  ASSERT_TRUE(installed_in(*engine, "near", second));
  struct Unhook {
    ~Unhook() {
      engine::uninstall_step_seen.store(nullptr);
      drive_to_stop_in_deletion.store(nullptr);
      if (deletion_stopped.exchange(false)) stopped_in_deletion.reset();
    }
  } unhook;
  drive_to_stop_in_deletion.store(&*drive);
  engine::uninstall_step_seen.store(&stop_after_first_file);

  auto uninstall = send("uninstall", {{"slug", "far"}, {"deleteExtras", false}});
  ASSERT_TRUE(wait_until([] { return deletion_stopped.load(); }, kPatience));
  ASSERT_TRUE(stopped_in_deletion->stopped());
  const auto waiting = shown_wait(*engine, "uninstall");
  ASSERT_TRUE(waiting) << "shown: " << shown_waits(*engine);
  ASSERT_EQ(outcome(call("cancel", R"({"slug":"far"})")), "ok:null");
  ASSERT_EQ(answer_of(*uninstall, kAnswerBound),
            "err:Cancelled. The game's files were already being deleted, so the uninstall ends once its drive answers.");

  // The drive has given no answer since: the removal lets go of it after a look of the bound, as of
  // any drive that gives none, without waiting for a scan to find it silent.
  auto removal = send("remove_library", {{"path", second.string()}});
  std::string removed = answer_of(*removal, 2 * kAnswerBound);
  EXPECT_EQ(removed, "ok:null") << "shown: " << shown_waits(*engine) << "; answering: "
                                << (answering(*engine, second) == true ? "yes" : "no");
  if (removed == "(no answer)") {
    // A scan finds the drive silent, and the removal goes on.
    auto refresh = send("refresh", nlohmann::json::object());
    removed = answer_of(*removal);
  }
  ASSERT_EQ(removed, "ok:null");
  const std::string told =
      engine->read_state([](const engine::EngineState& s) { return s.message ? s.message->text : std::string(); });
  stopped_in_deletion->resume();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(second / "games" / "far" / "data.bin") ||
                                      !fs::exists(second / "games" / "far" / "run.sh"); }, kPatience));
  const bool far_deleted = !fs::exists(second / "games" / "far" / "run.sh") || !fs::exists(second / "games" / "far" / "data.bin");
  EXPECT_FALSE(far_deleted && told.find("their files on that drive are kept") != std::string::npos)
      << "the removal said \"" << told << "\", and far's deletion went on once the drive answered";
}

// A share that answers every call late (1 and 10 ms), holding two games with many files. The
// player sends, all at once, every command on its games and library, letting go among them: the
// share never shows as not answering, every command answers within the patience, no command takes
// the way of a drive that does not answer, and no wait is left shown.
class SlowShareCommandsTest : public DriveOwnerBreakTest, public ::testing::WithParamInterface<int> {};

TEST_P(SlowShareCommandsTest, EveryCommandAtOnceOnASlowShareAnswersAndNeverLetsGo) {
  const fs::path root = tmp.mkdir("share");
  const playvane::testing::SlowDrive share_drive(root, std::chrono::milliseconds(GetParam()),
                                                 playvane::testing::SlowDrive::KernelCache::Off);
  if (!share_drive.mounted()) GTEST_SKIP() << share_drive.error();
  // The tests' own bound for a drive's answer (quiet_options): a look at the share waits its turn
  // among the calls there, behind a disk the machine keeps busy, and a short bound would take such a
  // wait for a share that does not answer. However long the work runs, the share must never show so.
  auto engine = start_launcher();
  playvane::testing::PublishOptions options;
  options.launch = "run.sh";
  std::vector<playvane::testing::FileSpec> files = {{"run.sh", "#!/bin/sh\nsleep 1\n", true}};
  for (int i = 0; i < 60; ++i) files.push_back({"data/" + std::to_string(i) + ".bin", std::to_string(i), false});
  for (const char* slug : {"one", "two", "three"}) service.publish(slug, "1", files, options);
  service.publish("one", "2", files, options);
  ASSERT_EQ(outcome(call("refresh")), "ok:null");
  const fs::path share = root / "Playvane";
  fs::create_directories(share_drive.backing_folder() / "Playvane");
  ASSERT_EQ(outcome(call("add_library", nlohmann::json{{"path", share.string()}}.dump())), "ok:null");
  for (const char* slug : {"one", "two"}) {
    ASSERT_EQ(outcome(call("install", nlohmann::json{{"slug", slug}, {"library", share.string()}}.dump())), "ok:null");
    ASSERT_TRUE(installed_in(*engine, slug, share)) << where(*engine, slug);
  }

  std::atomic<bool> sampling{true};
  std::atomic<int> silent{0};
  std::thread sampler([&] {
    while (sampling) {
      if (answering(*engine, share) == false) ++silent;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  struct Row {
    std::string command;
    nlohmann::json args;
  };
  const std::vector<Row> rows = {
      {"repair", {{"slug", "one"}}},
      {"set_channel", {{"slug", "two"}, {"channel", "stable"}}},
      {"uninstall_extras", {{"slug", "two"}}},
      {"install", {{"slug", "three"}, {"library", share.string()}}},
      {"play", {{"slug", "two"}}},
      {"forget_game", {{"slug", "two"}}},
      {"remove_library", {{"path", share.string()}}},
      {"update", {{"slug", "one"}}},
      {"uninstall", {{"slug", "two"}, {"deleteExtras", true}}},
      {"set_default_library", {{"path", share.string()}}},
      {"get_snapshot", nlohmann::json::object()},
      {"forget_game", {{"slug", "one"}}},
      {"set_default_library", {{"path", first.string()}}},
  };
  std::vector<std::unique_ptr<Sent>> sent;
  for (const auto& row : rows) sent.push_back(send(row.command, row.args));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    (void)engine::test::wait_while_jobs_move(*engine, [&] {
      return sent[i]->answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, kPatience);
    const std::string answer = answer_of(*sent[i], std::chrono::seconds(0));
    EXPECT_NE(answer, "(no answer)") << rows[i].command << "; shown: " << shown_waits(*engine);
    EXPECT_EQ(answer.find("isn't answering"), std::string::npos) << rows[i].command << ": " << answer;
  }
  EXPECT_TRUE(all_done(*engine)) << "shown: " << shown_waits(*engine);
  sampling = false;
  sampler.join();
  EXPECT_EQ(silent.load(), 0) << "the share showed as not answering";
  const std::string told =
      engine->read_state([](const engine::EngineState& s) { return s.message ? s.message->text : std::string(); });
  EXPECT_EQ(told.find("isn't answering"), std::string::npos) << told;
  EXPECT_TRUE(installed_in(*engine, "one", share)) << where(*engine, "one");
}

INSTANTIATE_TEST_SUITE_P(Delays, SlowShareCommandsTest, ::testing::Values(1, 10));

// The second library's drive stops as each command is sent and comes back after a while: within
// the bound, and past it (shown as not answering meanwhile). Each command waits for it and then
// does its work as on a drive that always answered, and the library shows answering again.
TEST_F(DriveOwnerBreakTest, CommandsSentWhileADriveSpinsUpDoTheirWorkOnceItAnswers) {
  constexpr auto kBound = std::chrono::seconds(2);
  auto engine = start_launcher([&](engine::EngineOptions& o) { o.drive_answer_bound = kBound; });
  if (!set_up_libraries(*engine)) GTEST_SKIP() << drive->error();
  struct Row {
    std::string command;
    nlohmann::json args;
    std::string answer_begins;
  };
  const std::vector<Row> rows = {
      {"play", {{"slug", "far"}}, "ok:null"},
      {"set_channel", {{"slug", "far"}, {"channel", "stable"}}, "ok:null"},
      {"uninstall_extras", {{"slug", "far"}}, "ok:"},
      {"install", {{"slug", "near"}, {"library", second.string()}}, "ok:null"},
  };
  for (const auto back_after : {std::chrono::milliseconds(1000), std::chrono::milliseconds(4000)}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.command + " with the drive back after " + std::to_string(back_after.count()) + " ms");
      auto spinning = drive->stop_driver();
      ASSERT_TRUE(spinning.stopped());
      std::thread spin_up([&spinning, back_after] {
        std::this_thread::sleep_for(back_after);
        spinning.resume();
      });
      auto sent = send(row.command, row.args);
      const std::string answer = answer_of(*sent);
      spin_up.join();
      EXPECT_EQ(answer.rfind(row.answer_begins, 0), 0u) << answer;
      EXPECT_TRUE(wait_until([&] { return answering(*engine, second) == true; }, kPatience));
      EXPECT_TRUE(all_done(*engine)) << "shown: " << shown_waits(*engine);
    }
    EXPECT_TRUE(installed_in(*engine, "far", second)) << where(*engine, "far");
    EXPECT_TRUE(installed_in(*engine, "near", second)) << where(*engine, "near");
    EXPECT_EQ(game(*engine, "far")->error.value_or("none"), "none");
    ASSERT_EQ(outcome(call("uninstall", R"({"slug":"near","deleteExtras":false})")), "ok:null");
  }
}

}  // namespace
}  // namespace playvane::app::test
