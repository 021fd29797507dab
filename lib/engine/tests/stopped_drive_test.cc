// A game whose drive does not answer (its FUSE driver stopped: a dead sshfs, an NFS server out of
// reach, a drive that hangs) holds up nothing but its own job: the launcher starts and shows its
// games, and another game installs, plays and uninstalls. The drive is an exFAT image through its
// FUSE driver, which needs the namespace of testing/in_own_mount_namespace.sh (ctest runs this
// there); elsewhere it skips.
//
// Every engine call made while the drive is stopped runs off the test's thread with a bound, and
// the drive answers again whichever way the test ends, so a call stuck there fails the test
// rather than hanging it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_calls.h"
#include "jobs_fixture.h"
#include "apply_record.h"
#include "playvane/client/apply_staged.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/library_drive_work.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/running_game.h"
#include "playvane/testing/image_drive.h"

namespace playvane::engine {
namespace {

using test::HoldAt;
using test::JobsTest;
using test::KillGroupAtEnd;
using playvane::testing::FileSpec;
using playvane::testing::ImageDrive;
using playvane::testing::random_bytes;
using playvane::testing::read_bytes;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;

// Long enough for any step on a loaded machine; a step that waits on the stopped drive never ends.
constexpr std::chrono::seconds kPatience{60};

using test::BoundedCalls;
using test::EnginesAtEnd;

// The folders as an apply left them when a kill came once its changes were made and before
// manifest.json named the new build: copied at that step, put back after the job, as the kill
// would have left them. apply_step_seen takes a plain function, so the folders are this one's.
struct KilledApply {
  std::vector<std::pair<fs::path, fs::path>> folders;  // each folder and where its copy goes
  bool taken = false;

  void put_back() const {
    for (const auto& [folder, copy] : folders) {
      fs::remove_all(folder);
      fs::copy(copy, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
};

KilledApply* killed_apply = nullptr;

void take_at_changes_made(client::ApplyStep step, const client::GameDirs&) {
  if (killed_apply == nullptr || step != client::ApplyStep::ChangesMade || killed_apply->taken) return;
  for (const auto& [folder, copy] : killed_apply->folders) {
    fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  killed_apply->taken = true;
}

// The hook set for one job, and unset however the test ends.
class KillHook {
 public:
  explicit KillHook(KilledApply& killed) {
    killed_apply = &killed;
    client::apply_step_seen = &take_at_changes_made;
  }
  ~KillHook() {
    client::apply_step_seen = nullptr;
    killed_apply = nullptr;
  }
  KillHook(const KillHook&) = delete;
  KillHook& operator=(const KillHook&) = delete;
};

class StoppedDriveTest : public JobsTest {
 protected:
  // The stopped game's builds: version 2 changes a.bin and brings new/extra.bin.
  static std::vector<FileSpec> far_build(const std::string& version) {
    std::vector<FileSpec> files = {{"run.sh", "#!/bin/sh\nexit 0\n", true},
                                   {"a.bin", random_bytes(300000, version == "1" ? 1 : 2)},
                                   {"data/level.bin", random_bytes(5000, 3)}};
    if (version == "2") files.push_back({"new/extra.bin", random_bytes(3000, 4)});
    return files;
  }
  // The other game plays until it is closed, its process id (the leader of its group) in `started`.
  std::vector<FileSpec> near_build() const {
    return {{"run.sh", "#!/bin/sh\necho $$ > '" + started().string() + "'\nexec sleep 600\n", true},
            {"b.bin", random_bytes(3000, 5)}};
  }
  fs::path started() const { return tmp.path() / "started"; }
  fs::path drive_root() const { return tmp.path() / "drive"; }

  // The launcher's own start: the first scan, then the snapshots and the refresh loop, with the
  // service's updates left to the player.
  EngineOptions launcher_options() const {
    EngineOptions o = quiet_options();
    o.start_tasks = true;
    o.start_refresh_loop = true;
    o.watch_interval = watch_interval;
    return o;
  }

  // The game `slug` as the last snapshot shows it; null when it is not listed.
  static nlohmann::json shown(const std::string& snapshot, const std::string& slug) {
    const auto parsed = nlohmann::json::parse(snapshot, nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    for (const auto& g : parsed.value("games", nlohmann::json::array())) {
      if (g.value("slug", "") == slug) return g;
    }
    return nullptr;
  }
  static std::string status_of(const nlohmann::json& g) { return g.is_object() ? g.value("status", "") : ""; }
  static bool idle_at(const nlohmann::json& g, const char* version) {
    if (!g.is_object()) return false;
    const auto field = [&](const char* key) { return g.value(key, nlohmann::json()); };
    return field("installed_version") == version && field("progress").is_null() && field("error").is_null();
  }
  // Waits for a snapshot in which the stopped game shows as installed at version 1 and the other
  // game meets `near`; the last snapshot's text when it came in time.
  std::optional<std::string> wait_for_shown(const std::function<bool(const nlohmann::json&)>& near) {
    return app->wait_for_snapshot(
        [&](const std::string& s) { return idle_at(shown(s, "far"), "1") && near(shown(s, "near")); }, kPatience);
  }
  std::string last_snapshot() const {
    const auto events = app->events();
    return events.empty() ? "(no snapshot)" : events.back().payload;
  }

  // settings.json as the player's: the one library, no automatic downloads (a refresh would start
  // the stopped game's update itself).
  void write_settings() {
    write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() + "\",\"libraries\":[\"" +
                                                  library().string() + "\"],\"auto_download\":false}");
  }

  // The launcher started as the player starts it, its start bounded; none, with the failure
  // recorded, when it did not start in time or failed.
  std::shared_ptr<Engine> start_launcher(EngineOptions options, std::chrono::seconds bound = kPatience) {
    const auto made = calls(
        [app = app, options = std::move(options), &at_end = engines_at_end] {
          auto made = new_engine(app, options);
          if (made) at_end.keep(made.value());
          return made;
        },
        bound);
    if (!made) {
      ADD_FAILURE() << "the launcher did not start in " << bound.count()
                    << " s with a drive not answering; last snapshot: " << last_snapshot();
      return nullptr;
    }
    if (!*made) {
      ADD_FAILURE() << made->error();
      return nullptr;
    }
    return made->value();
  }
  std::shared_ptr<Engine> start_launcher() { return start_launcher(launcher_options()); }

  // The launcher was killed while its update to `update` made its changes to the stopped game's
  // folder on the other drive, and that drive stopped answering before the launcher started again.
  // The apply left recorded waits for the game's next job: the start and the scans of another
  // game's install read nothing of the stopped drive.
  void start_after_a_kill_during_the_changes(const std::vector<FileSpec>& update) {
    fs::create_directories(drive_root());
    drive.emplace(drive_root(), ImageDrive::Format::Exfat, 64u << 20, ImageDrive::KernelCache::Off);
    if (!drive->mounted()) GTEST_SKIP() << drive->error();

    service.publish("far", "1", far_build("1"), launch_options("run.sh"));
    const auto far = dirs("far");
    const fs::path far_real = drive_root() / "far";
    {
      auto installing = start_engine();
      add_catalogue_game(*installing, "far");
      const auto error = run_job(installing, "far", JobKind::Install);
      ASSERT_FALSE(error) << *error;
      installing->shutdown();
    }
    fs::copy(far.install_dir, far_real, fs::copy_options::recursive);
    fs::remove_all(far.install_dir);
    fs::create_symlink(far_real, far.install_dir);
    service.publish("far", "2", update, launch_options("run.sh"));
    {
      KilledApply killed;
      killed.folders = {{library(), tmp.path() / "library-at-kill"}, {far_real, tmp.path() / "far-at-kill"}};
      const KillHook hook(killed);
      auto updating = start_engine();
      const auto error = run_job(updating, "far", JobKind::Update);
      ASSERT_FALSE(error) << *error;
      updating->shutdown();
      ASSERT_TRUE(killed.taken);
      killed.put_back();
    }
    ASSERT_TRUE(apply_recorded(far));
    service.publish("near", "1", near_build(), launch_options("run.sh"));
    write_settings();

    std::shared_ptr<Engine> engine;
    {
      auto stopped = drive->stop_driver();
      ASSERT_TRUE(stopped.stopped());
      engine = start_launcher();
      ASSERT_TRUE(engine);
      ASSERT_TRUE(wait_for_shown([](const nlohmann::json& near) { return status_of(near) == "not_installed"; }))
          << "no snapshot lists both games; last: " << last_snapshot();
      const auto begun = calls([engine] { return begin_job(engine, "near", JobKind::Install); });
      ASSERT_TRUE(begun) << "the install of another game did not begin in " << kPatience.count() << " s";
      ASSERT_TRUE(*begun) << begun->error();
      ASSERT_TRUE(wait_for_shown([](const nlohmann::json& near) { return idle_at(near, "1"); }))
          << "the other game did not install; last snapshot: " << last_snapshot();
      EXPECT_EQ(installed_files("near"), as_map(near_build()));
    }

    // The drive answers again: the game's next job finishes the apply, and the game is build 2.
    const auto updating = calls([engine] { return begin_job(engine, "far", JobKind::Update); });
    ASSERT_TRUE(updating);
    ASSERT_TRUE(*updating) << updating->error();
    ASSERT_TRUE(app->wait_for_snapshot([](const std::string& s) { return idle_at(shown(s, "far"), "2"); }, kPatience))
        << "the update did not go in; last snapshot: " << last_snapshot();
    EXPECT_FALSE(apply_recorded(far));
    EXPECT_EQ(files_under(far_real), as_map(update));
    EXPECT_FALSE(fs::exists(client::game_drive_copy_mark(far))) << "the mark outlived the apply";
  }

  std::optional<ImageDrive> drive;
  EnginesAtEnd engines_at_end;
  BoundedCalls calls;  // after the engines: joined before they shut down
};

// The game "far" lives on the stopped drive behind a link; "near" lives in the library.
TEST_F(StoppedDriveTest, AGameWhoseDriveDoesNotAnswerHoldsUpOnlyItsOwnUpdate) {
  fs::create_directories(drive_root());
  drive.emplace(drive_root(), ImageDrive::Format::Exfat, 64u << 20, ImageDrive::KernelCache::Off);
  if (!drive->mounted()) GTEST_SKIP() << drive->error();

  service.publish("far", "1", far_build("1"), launch_options("run.sh"));
  {
    auto installing = start_engine();
    add_catalogue_game(*installing, "far");
    const auto error = run_job(installing, "far", JobKind::Install);
    ASSERT_FALSE(error) << *error;
    installing->shutdown();
  }
  // The player's move: the folder copied to the other drive, a link left in its place.
  const auto far = dirs("far");
  const fs::path far_real = drive_root() / "far";
  fs::copy(far.install_dir, far_real, fs::copy_options::recursive);
  fs::remove_all(far.install_dir);
  fs::create_symlink(far_real, far.install_dir);
  ASSERT_EQ(files_under(far_real), as_map(far_build("1")));
  service.publish("far", "2", far_build("2"), launch_options("run.sh"));
  service.publish("near", "1", near_build(), launch_options("run.sh"));
  write_settings();

  auto stopped = drive->stop_driver();
  ASSERT_TRUE(stopped.stopped());

  const std::shared_ptr<Engine> engine = start_launcher();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(wait_for_shown([](const nlohmann::json& near) { return status_of(near) == "not_installed"; }))
      << "no snapshot lists both games; last: " << last_snapshot();

  const auto begun = calls([engine] { return begin_job(engine, "near", JobKind::Install); });
  ASSERT_TRUE(begun) << "the install of another game did not begin in " << kPatience.count() << " s";
  ASSERT_TRUE(*begun) << begun->error();
  ASSERT_TRUE(wait_for_shown([](const nlohmann::json& near) { return idle_at(near, "1"); }))
      << "the other game did not install; last snapshot: " << last_snapshot();
  EXPECT_EQ(installed_files("near"), as_map(near_build()));

  const auto played = calls([engine] { return play_game(engine, "near"); });
  ASSERT_TRUE(played) << "Play of another game did not answer in " << kPatience.count() << " s";
  ASSERT_TRUE(*played) << played->error();
  ASSERT_TRUE(wait_for_shown([](const nlohmann::json& near) { return near.is_object() && near.value("running", false); }))
      << "the other game was never shown running; last snapshot: " << last_snapshot();
  ASSERT_TRUE(test::wait_until([&] { return read_bytes(started()).ends_with("\n"); }, kPatience));
  const KillGroupAtEnd game_group(static_cast<std::uint32_t>(std::stoul(read_bytes(started()))));
  const auto closed = calls([engine] { return close_game(*engine, "near"); });
  ASSERT_TRUE(closed) << "Close of another game did not answer in " << kPatience.count() << " s";
  ASSERT_TRUE(*closed) << closed->error();
  ASSERT_TRUE(wait_for_shown([](const nlohmann::json& near) { return idle_at(near, "1") && !near.value("running", true); }))
      << "the other game was never shown ended; last snapshot: " << last_snapshot();

  const auto uninstalled = calls([engine] { return uninstall_game(engine, "near", false); });
  ASSERT_TRUE(uninstalled) << "the uninstall of another game did not end in " << kPatience.count() << " s";
  ASSERT_TRUE(*uninstalled) << uninstalled->error();
  ASSERT_TRUE(wait_for_shown([](const nlohmann::json& near) { return status_of(near) == "not_installed"; }))
      << "the other game was never shown uninstalled; last snapshot: " << last_snapshot();
  EXPECT_FALSE(fs::exists(dirs("near").install_dir));
  EXPECT_FALSE(fs::exists(dirs("near").state_dir));

  // The drive answers again: the stopped game's update goes in there.
  stopped.resume();
  const auto updating = calls([engine] { return begin_job(engine, "far", JobKind::Update); });
  ASSERT_TRUE(updating);
  ASSERT_TRUE(*updating) << updating->error();
  ASSERT_TRUE(app->wait_for_snapshot([](const std::string& s) { return idle_at(shown(s, "far"), "2"); }, kPatience))
      << "the update did not go in; last snapshot: " << last_snapshot();
  EXPECT_EQ(files_under(far_real), as_map(far_build("2")));
  EXPECT_TRUE(fs::is_symlink(far.install_dir));
}

// An update that rewrites a file and brings a new one, copied onto the drive before its changes.
TEST_F(StoppedDriveTest, AnUpdateKilledHalfWayOnADriveThatDoesNotAnswerHoldsUpNeitherTheStartNorAnotherGame) {
  start_after_a_kill_during_the_changes(far_build("2"));
}

// Updates that bring no bytes copy nothing onto the drive, yet their changes are made there all
// the same: one that only removes a file (and the folder it leaves empty), and one that only
// changes executable bits.
TEST_F(StoppedDriveTest, ARemovalsOnlyUpdateKilledHalfWayOnADriveThatDoesNotAnswerHoldsUpNothingElse) {
  std::vector<FileSpec> update = far_build("1");
  std::erase_if(update, [](const FileSpec& f) { return f.path == "data/level.bin"; });
  start_after_a_kill_during_the_changes(update);
}

TEST_F(StoppedDriveTest, AnExecutableBitsOnlyUpdateKilledHalfWayOnADriveThatDoesNotAnswerHoldsUpNothingElse) {
  std::vector<FileSpec> update = far_build("1");
  for (auto& f : update) f.executable = !f.executable;
  start_after_a_kill_during_the_changes(update);
}

// How many of this process's threads wait in a FUSE drive's answer.
// A thread's kernel stack; empty once the thread has ended (threads come and go meanwhile: each
// look at a drive is one).
std::string kernel_stack_of(const fs::path& task) {
  const int fd = ::open((task / "stack").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

std::size_t threads_waiting_in_fuse() {
  std::size_t waiting = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (kernel_stack_of(task.path()).find("fuse") != std::string::npos) ++waiting;
  }
  return waiting;
}

// More games on the stopped drive than the pool for blocking work has threads, each with its
// update begun (as the automatic updates begin them once the service has new builds): each update
// waits for its own drive on its own thread, and the install of another game goes in meanwhile.
TEST_F(StoppedDriveTest, UpdatesOfManyGamesOnADriveThatDoesNotAnswerLeaveRoomForAnotherGamesInstall) {
  fs::create_directories(drive_root());
  drive.emplace(drive_root(), ImageDrive::Format::Exfat, 64u << 20, ImageDrive::KernelCache::Off);
  if (!drive->mounted()) GTEST_SKIP() << drive->error();

  std::vector<std::string> far_games;
  for (std::size_t i = 0; i <= Runtime::kBlockingThreads; ++i) far_games.push_back("far-" + std::to_string(i));
  const auto build = [](const std::string& version) {
    return std::vector<FileSpec>{{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"a.bin", "build " + version}};
  };
  auto engine = start_engine();
  for (const auto& slug : far_games) {
    service.publish(slug, "1", build("1"), launch_options("run.sh"));
    add_catalogue_game(*engine, slug);
    const auto error = run_job(engine, slug, JobKind::Install);
    ASSERT_FALSE(error) << *error;
    const auto far = dirs(slug);
    fs::copy(far.install_dir, drive_root() / slug, fs::copy_options::recursive);
    fs::remove_all(far.install_dir);
    fs::create_symlink(drive_root() / slug, far.install_dir);
    service.publish(slug, "2", build("2"), launch_options("run.sh"));
  }
  service.publish("near", "1", near_build(), launch_options("run.sh"));
  add_catalogue_game(*engine, "near");
  const auto waiting_before = threads_waiting_in_fuse();

  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    for (const auto& slug : far_games) {
      const auto begun = calls([engine, slug] { return begin_job(engine, slug, JobKind::Update); });
      ASSERT_TRUE(begun) << "the update of " << slug << " did not begin in " << kPatience.count() << " s";
      ASSERT_TRUE(*begun) << begun->error();
    }
    // As many as the pool has threads wait there before the other game's install begins.
    ASSERT_TRUE(test::wait_until(
        [&] { return threads_waiting_in_fuse() >= waiting_before + Runtime::kBlockingThreads; }, kPatience))
        << "only " << threads_waiting_in_fuse() - waiting_before << " updates reached the stopped drive";
    const auto begun = calls([engine] { return begin_job(engine, "near", JobKind::Install); });
    ASSERT_TRUE(begun) << "the install of another game did not begin in " << kPatience.count() << " s";
    ASSERT_TRUE(*begun) << begun->error();
    ASSERT_TRUE(test::wait_until(
        [&] {
          const auto near = game(*engine, "near");
          return near && near->installed_version == "1" && !near->job;
        },
        kPatience))
        << "the install of another game did not end while the updates waited for their drive";
  }
  EXPECT_EQ(installed_files("near"), as_map(near_build()));

  // The drive answers again: every update goes in.
  for (const auto& slug : far_games) {
    EXPECT_TRUE(test::wait_until(
        [&] {
          const auto far = game(*engine, slug);
          return far && far->installed_version == "2" && !far->job;
        },
        kPatience))
        << slug << " did not update once its drive answered";
    EXPECT_EQ(files_under(drive_root() / slug), as_map(build("2")));
  }
}

// The launcher's start, each step in the default library and each scan wait this long at most
// with a library's drive not answering; a step that waits for the drive never ends.
constexpr std::chrono::seconds kAnswerBound{10};

// A second library on a drive that does not answer (a network share out of reach, standing as an
// exFAT drive whose driver is stopped) holds up only its own games: the launcher starts and lists
// the default library's games, marks that library as not answering, and an automatic update, a
// forced refresh, another game's install, a cancel and an uninstall all go on in the default
// library, with no more than one thread left waiting for the drive. Its game is listed as installed
// from what the launcher remembers of it all along, and once the drive answers, from the drive,
// without anything asked.
TEST_F(StoppedDriveTest, ALibraryOnADriveThatDoesNotAnswerHoldsUpOnlyItsOwnGames) {
  fs::create_directories(drive_root());
  // Room for an install, which keeps some free beside what it needs.
  drive.emplace(drive_root(), ImageDrive::Format::Exfat, 256u << 20, ImageDrive::KernelCache::Off);
  if (!drive->mounted()) GTEST_SKIP() << drive->error();
  const fs::path share = drive_root() / "Playvane";
  const auto home_build = [](const std::string& version) {
    return std::vector<FileSpec>{{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"h.bin", "home build " + version}};
  };

  service.publish("far", "1", far_build("1"), launch_options("run.sh"));
  service.publish("home", "1", home_build("1"), launch_options("run.sh"));
  {
    auto installing = start_engine(quiet_options(), {share.string()});
    const auto shared = claim_library_at(share);
    ASSERT_TRUE(shared) << shared.error();
    add_catalogue_game(*installing, "far");
    add_catalogue_game(*installing, "home");
    installing->update_state([&](EngineState& s) { find_game(s, "far")->install_target = shared.value(); });
    for (const char* slug : {"far", "home"}) {
      const auto error = run_job(installing, slug, JobKind::Install);
      ASSERT_FALSE(error) << slug << ": " << *error;
    }
    installing->shutdown();
  }
  ASSERT_TRUE(fs::exists(share / "games" / "far" / "run.sh"));
  service.publish("home", "2", home_build("2"), launch_options("run.sh"));
  service.publish("near", "1", near_build(), launch_options("run.sh"));
  service.publish("big", "1", {{"big.bin", random_bytes(4u << 20, 8)}});
  write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() + "\",\"libraries\":[\"" +
                                                library().string() + "\",\"" + share.string() +
                                                "\"],\"auto_download\":true}");
  const auto libraries_shown = [](const std::string& snapshot) {
    const auto parsed = nlohmann::json::parse(snapshot, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed.value("libraries", nlohmann::json::array());
  };
  const auto answering = [&](const std::string& snapshot, std::size_t i) -> std::optional<bool> {
    const auto libraries = libraries_shown(snapshot);
    if (libraries.size() <= i || !libraries[i].contains("answering")) return std::nullopt;
    return libraries[i]["answering"].get<bool>();
  };
  const auto waiting_before = threads_waiting_in_fuse();

  HoldAt held(EngineOptions::HoldPoint::JobStart);
  EngineOptions options = launcher_options();
  options.drive_answer_bound = EngineOptions{}.drive_answer_bound;
  options.scan_wait = EngineOptions{}.scan_wait;
  options.remembered_grace = EngineOptions{}.remembered_grace;
  options.hold_at = held.hook();
  std::shared_ptr<Engine> engine;
  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    engine = start_launcher(options, kAnswerBound);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(app->wait_for_snapshot(
        [&](const std::string& s) {
          return shown(s, "home").is_object() && answering(s, 0) == true && answering(s, 1) == false;
        },
        kPatience))
        << "no snapshot lists the default library's game with the other library not answering; last: "
        << last_snapshot();
    // Its game stays listed as installed there, as the launcher last read it: never a game to
    // install again into another library.
    const auto far = shown(last_snapshot(), "far");
    EXPECT_TRUE(idle_at(far, "1")) << "the game of the library that does not answer is not shown as installed: " << far;
    EXPECT_EQ(far.value("library", ""), share.string());
    EXPECT_EQ(far.value("remembered", false), true);

    // The refresh loop's automatic update of the default library's game, then a forced refresh.
    ASSERT_TRUE(app->wait_for_snapshot([](const std::string& s) { return idle_at(shown(s, "home"), "2"); }, kPatience))
        << "the automatic update did not go in; last snapshot: " << last_snapshot();
    const auto refreshed = calls([engine] { run_refresh(engine, true); return true; }, kAnswerBound);
    ASSERT_TRUE(refreshed) << "a forced refresh did not end in " << kAnswerBound.count() << " s";

    const auto begun = calls([engine] { return begin_job(engine, "near", JobKind::Install); }, kAnswerBound);
    ASSERT_TRUE(begun) << "the install of another game did not begin in " << kAnswerBound.count() << " s";
    ASSERT_TRUE(*begun) << begun->error();
    ASSERT_TRUE(app->wait_for_snapshot([](const std::string& s) { return idle_at(shown(s, "near"), "1"); }, kPatience))
        << "the other game did not install; last snapshot: " << last_snapshot();
    EXPECT_EQ(installed_files("near"), as_map(near_build()));

    // An install cancelled before it writes its claim: the job's scan does not keep it from the cancel.
    held.arm();
    const auto big = calls([engine] { return begin_job(engine, "big", JobKind::Install); }, kAnswerBound);
    ASSERT_TRUE(big && *big) << "the install of a third game did not begin";
    ASSERT_TRUE(held.wait_reached());
    engine->update_state([](EngineState& s) {
      if (GameEntry* g = find_game(s, "big"); g && g->job) g->job->cancel.cancel();
    });
    held.release();
    ASSERT_TRUE(wait_idle(*engine, "big", kPatience)) << "the cancel did not reach the install";
    EXPECT_FALSE(game(*engine, "big")->installed_version);

    const auto uninstalled = calls([engine] { return uninstall_game(engine, "near", false); }, kAnswerBound);
    ASSERT_TRUE(uninstalled) << "the uninstall of another game did not end in " << kAnswerBound.count() << " s";
    ASSERT_TRUE(*uninstalled) << uninstalled->error();
    EXPECT_FALSE(fs::exists(dirs("near").install_dir));

    // Every scan since the start found the drive's read still out and started no other; the one
    // look at the drive that judges it waits there beside it.
    EXPECT_LE(threads_waiting_in_fuse(), waiting_before + 2);
  }

  // The drive answers again: its library's game is listed, from the answer the start waited for.
  ASSERT_TRUE(app->wait_for_snapshot(
      [&](const std::string& s) { return idle_at(shown(s, "far"), "1") && answering(s, 1) == true; }, kPatience))
      << "the library's games were not listed once its drive answered; last snapshot: " << last_snapshot();
  const auto libraries = libraries_shown(last_snapshot());
  EXPECT_EQ(libraries[1].value("games", 0), 1);
  EXPECT_TRUE(libraries[1].value("available", false));
}

// A library's drive that stops answering after the scan listed its games. A refresh, which reads
// there the installed manifest of each game with an update, waits for it once, not once per game:
// the automatic updates of every other library wait behind it. And once the drive answers again the library
// shows as answering, also when the scan that found it not answering waited on work of another's
// there (an install into that library that gave up) rather than on a read of its own.
TEST_F(StoppedDriveTest, ALibraryWhoseDriveStopsAnsweringAfterItsGamesAreListedIsWaitedForOnceAndAnswersAgain) {
  fs::create_directories(drive_root());
  // Room for an install, which keeps some free beside what it needs.
  drive.emplace(drive_root(), ImageDrive::Format::Exfat, 256u << 20, ImageDrive::KernelCache::Off);
  if (!drive->mounted()) GTEST_SKIP() << drive->error();
  const fs::path share = drive_root() / "Playvane";
  std::future<void> second;  // a scan held at its merge: waited for once `held` lets it go
  HoldAt held(EngineOptions::HoldPoint::ScanMerge);
  EngineOptions options = quiet_options();
  // Long enough that one wait for the drive, with what a loaded machine adds to the refresh's own
  // work (seen: 3 s), stays well under a wait for each game.
  options.drive_answer_bound = std::chrono::seconds(3);
  options.hold_at = held.hook();
  const auto bound = options.drive_answer_bound;
  auto engine = start_engine(options, {share.string()});
  const auto shared = claim_library_at(share);
  ASSERT_TRUE(shared) << shared.error();
  constexpr int kGames = 8;
  for (int i = 0; i < kGames; ++i) {
    const std::string slug = "far-" + std::to_string(i);
    service.publish(slug, "1", {{"run.sh", "#!/bin/sh\nexit 0\n", true}}, launch_options("run.sh"));
    add_catalogue_game(*engine, slug);
    engine->update_state([&](EngineState& s) { find_game(s, slug)->install_target = shared.value(); });
    const auto error = run_job(engine, slug, JobKind::Install);
    ASSERT_FALSE(error) << slug << ": " << *error;
    // An update the refresh plans, from the installed manifest: left to the player.
    service.publish(slug, "2", {{"run.sh", "#!/bin/sh\nexit 1\n", true}}, launch_options("run.sh"));
  }
  engine->update_state([](EngineState& s) { s.settings.auto_download = false; });
  const auto share_shown = [engine]() -> std::optional<LibraryStatus> {
    return engine->read_state([](const EngineState& s) -> std::optional<LibraryStatus> {
      if (s.libraries.size() < 2) return std::nullopt;
      return s.libraries[1];
    });
  };
  const auto answering = [&] {
    const auto shown = share_shown();
    return shown && shown->answering && shown->available && shown->games == kGames;
  };
  ASSERT_TRUE(answering());

  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    const auto began = std::chrono::steady_clock::now();
    const auto refreshed = calls([engine] {
      run_refresh(engine, true);
      return true;
    });
    ASSERT_TRUE(refreshed) << "a forced refresh did not end in " << kPatience.count() << " s";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Waited once per game, it would take kGames times the bound.
    EXPECT_LT(took, kGames / 2 * bound) << "a refresh waited " << took.count()
                                        << " ms for a drive that does not answer, with a bound of "
                                        << bound.count() << " ms";
    const auto shown = share_shown();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->answering);
  }
  ASSERT_TRUE(test::wait_until(answering, kPatience)) << "the library did not answer again after the refresh";

  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    const auto gave_up = calls([engine, share] {
      return run_on_library_drive(*engine, share.string(), [share] { (void)read_bytes(share / "library.json"); });
    });
    ASSERT_TRUE(gave_up);
    EXPECT_FALSE(*gave_up) << "the stopped drive answered";
    const auto rescanned = calls([engine] {
      rescan_libraries(engine);
      return true;
    });
    ASSERT_TRUE(rescanned) << "a scan did not end in " << kPatience.count() << " s";
    const auto shown = share_shown();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->answering);
  }
  ASSERT_TRUE(test::wait_until(answering, kPatience))
      << "the library still shows as not answering once its drive answered after a command's wait";

  // Two scans: the second finds the first's read still out, gives up on it, and merges only after
  // that read's late answer was merged. Its "not answering" comes last, yet the drive answered.
  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    const auto first = calls([engine] {
      rescan_libraries(engine);
      return true;
    });
    ASSERT_TRUE(first) << "a scan did not end in " << kPatience.count() << " s";
    held.arm();
    second = std::async(std::launch::async, [engine] { rescan_libraries(engine); });
    ASSERT_TRUE(held.wait_reached()) << "the second scan did not reach its merge";
  }
  ASSERT_TRUE(test::wait_until(answering, kPatience)) << "the first scan's late answer was not merged";
  held.release();
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready) << "the second scan did not end";
  EXPECT_TRUE(test::wait_until(answering, kPatience))
      << "the library still shows as not answering once its drive answered, after two scans";
}

// The game "far" lives on the stopped drive behind a link, and its uninstall was killed right after
// its mark. The start reads the library, whose own drive answers, at once: it never reaches
// through the link. "far" shows as being uninstalled, not as installed from what the launcher
// remembers; another game of the library plays and is verified meanwhile. Once the drive answers,
// the uninstall is finished: the link goes, and what it pointed to stays.
TEST_F(StoppedDriveTest, AnUninstallKilledOnADriveThatDoesNotAnswerHoldsUpOnlyThatGame) {
  fs::create_directories(drive_root());
  drive.emplace(drive_root(), ImageDrive::Format::Exfat, 64u << 20, ImageDrive::KernelCache::Off);
  if (!drive->mounted()) GTEST_SKIP() << drive->error();

  service.publish("far", "1", far_build("1"), launch_options("run.sh"));
  service.publish("near", "1", near_build(), launch_options("run.sh"));
  {
    auto installing = start_engine();
    for (const char* slug : {"far", "near"}) {
      add_catalogue_game(*installing, slug);
      const auto error = run_job(installing, slug, JobKind::Install);
      ASSERT_FALSE(error) << slug << ": " << *error;
    }
    installing->shutdown();
  }
  const auto far = dirs("far");
  const fs::path far_real = drive_root() / "far";
  fs::copy(far.install_dir, far_real, fs::copy_options::recursive);
  fs::remove_all(far.install_dir);
  fs::create_symlink(far_real, far.install_dir);
  // What the uninstall left when it was killed right after its mark (mark_uninstall): install.json
  // renamed to the mark, and every file in place.
  fs::rename(far.state_dir / "install.json", far.state_dir / "uninstalling");
  write_settings();

  EngineOptions options = launcher_options();
  options.drive_answer_bound = std::chrono::seconds(2);
  options.scan_wait = EngineOptions{}.scan_wait;
  options.remembered_grace = EngineOptions{}.remembered_grace;
  std::shared_ptr<Engine> engine;
  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped());
    engine = start_launcher(options, kAnswerBound);
    ASSERT_TRUE(engine);
    const auto library_shown = [&] {
      return engine->read_state([&](const EngineState& s) -> std::optional<LibraryStatus> {
        for (const auto& l : s.libraries) {
          if (l.path == library().string()) return l;
        }
        return std::nullopt;
      });
    };
    const bool read_in = test::wait_until(
        [&] {
          const auto status = library_shown();
          return status && !status->reading && status->answering;
        },
        kAnswerBound);
    const auto status = library_shown();
    ASSERT_TRUE(read_in) << "the library, whose own drive answers, shows reading " << (status && status->reading)
                         << " and answering " << (status && status->answering) << " " << kAnswerBound.count()
                         << " s after the start";
    const auto far_entry = game(*engine, "far");
    ASSERT_TRUE(far_entry);
    EXPECT_FALSE(far_entry->installed) << "the game whose uninstall was killed shows installed, version "
                                       << far_entry->installed_version.value_or("(none)");
    EXPECT_EQ(far_entry->claim, GameClaim::Uninstall) << "the game does not show as being uninstalled";
    const auto played_far = calls([engine] { return play_game(engine, "far"); }, kAnswerBound);
    ASSERT_TRUE(played_far) << "Play of the game being uninstalled did not answer";
    EXPECT_FALSE(*played_far) << "the game being uninstalled was started";

    const auto played = calls([engine] { return play_game(engine, "near"); }, kAnswerBound);
    ASSERT_TRUE(played) << "Play of another game did not answer in " << kAnswerBound.count() << " s";
    ASSERT_TRUE(*played) << played->error();
    ASSERT_TRUE(test::wait_until([&] { return read_bytes(started()).ends_with("\n"); }, kPatience));
    const KillGroupAtEnd game_group(static_cast<std::uint32_t>(std::stoul(read_bytes(started()))));
    const auto closed = calls([engine] { return close_game(*engine, "near"); }, kAnswerBound);
    ASSERT_TRUE(closed && *closed) << "Close of another game did not end";
    ASSERT_TRUE(test::wait_until([&] { return !game(*engine, "near")->running; }, kPatience));

    const auto verifying = calls([engine] { return begin_job(engine, "near", JobKind::Repair); }, kAnswerBound);
    ASSERT_TRUE(verifying) << "the verify of another game did not begin in " << kAnswerBound.count() << " s";
    ASSERT_TRUE(*verifying) << verifying->error();
    ASSERT_TRUE(wait_idle(*engine, "near", kPatience)) << "the verify of another game did not end";
    EXPECT_FALSE(game(*engine, "near")->error) << *game(*engine, "near")->error;
    EXPECT_TRUE(fs::is_symlink(far.install_dir)) << "the uninstall went on while its drive did not answer";
  }

  // The drive answers again: the uninstall is finished, the link alone removed.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto entry = game(*engine, "far");
        return !fs::exists(far.state_dir) && entry && entry->claim == GameClaim::None;
      },
      kPatience))
      << "the killed uninstall was not finished once the game's drive answered";
  EXPECT_FALSE(fs::is_symlink(far.install_dir));
  EXPECT_FALSE(game(*engine, "far")->installed);
  EXPECT_EQ(files_under(far_real), as_map(far_build("1"))) << "the link's target was not kept";
}

}  // namespace
}  // namespace playvane::engine
