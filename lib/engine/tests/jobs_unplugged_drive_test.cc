// A game's drive that is away: an ext4 image mounted at the library's games/, at games/demo, or
// linked from games/demo, unplugged once the game is installed; or an exFAT image there whose FUSE
// daemon is killed (a dead sshfs), its mount left answering ENOTCONN. Play, Verify, Update and
// the install of another game stop before anything is fetched or made, and tell the player; then
// the drive comes back and each works again. Mounting needs the namespace of
// testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere they skip. The tests of a
// folder the player deleted, and of a verify cancelled half-way, need no mount.
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "apply_record.h"
#include "jobs_fixture.h"
#include "playvane/client/folder_there.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/running_game.h"
#include "playvane/testing/image_drive.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::ImageDrive;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

std::string unplugged_text(const fs::path& game_folder) {
  return game_folder.string() +
         " isn't there. If the game is on a drive that isn't plugged in, plug it in and try again.";
}

enum class Drive {
  AtGames,          // mounted at games/: unplugged, games/demo is missing
  AtTheGameFolder,  // mounted at games/demo: unplugged, games/demo is an empty folder
  BehindALink,      // the game on the drive, games/demo a link there: unplugged, a link to nothing
};

enum class Start {
  Job,              // the player's Update
  Refresh,          // the automatic update a refresh starts
  StagedWhilePlaying,  // the player's Update, of a build staged while the game ran
};

// How the drive goes away.
enum class Away {
  Unplugged,     // an ext4 drive, unmounted: what it was mounted on is left
  DaemonKilled,  // an exFAT drive whose FUSE daemon died: the mount stays and answers ENOTCONN
};

// The game's drive where a case puts it, mounted, with the game's folder on it.
class GameDrive {
 public:
  GameDrive(const fs::path& tmp, const client::GameDirs& d, Drive where, Away how) : how_(how) {
    const fs::path games = d.install_dir.parent_path();
    const fs::path at = where == Drive::AtGames           ? games
                        : where == Drive::AtTheGameFolder ? d.install_dir
                                                          : tmp / "drive2";
    fs::create_directories(at);
    fs::create_directories(games);
    drive_.emplace(at, how == Away::Unplugged ? ImageDrive::Format::Ext4 : ImageDrive::Format::Exfat, 32u << 20,
                   tmp / "drive.img");
    if (!drive_->mounted()) return;
    real = where == Drive::BehindALink ? at / d.install_dir.filename() : d.install_dir;
    if (where == Drive::BehindALink) {
      fs::create_directories(real);
      fs::create_symlink(real, d.install_dir);
    }
  }

  bool mounted() const { return drive_->mounted(); }
  const std::string& error() const { return drive_->error(); }

  void take_away() {
    if (how_ == Away::Unplugged) {
      drive_->unplug();
    } else {
      ASSERT_TRUE(drive_->kill_driver());
    }
  }
  // The player plugs the drive in again, or mounts the share anew once its daemon died.
  bool bring_back() {
    drive_->unplug();
    return drive_->plug_in();
  }
  void unplug() { drive_->unplug(); }

  fs::path real;  // where the game's files are

 private:
  Away how_;
  std::optional<ImageDrive> drive_;
};

struct UnpluggedCase {
  const char* name;
  Drive drive;
  Start start;
  Away away = Away::Unplugged;

  friend void PrintTo(const UnpluggedCase& c, std::ostream* os) { *os << c.name; }
};

// What the library's drive holds, for the tests of a drive that is away.
class AwayDriveTest : public JobsTest {
 protected:
  std::vector<FileSpec> build(const std::string& version) {
    return {{"run.sh", "#!/bin/sh\nexit 0\n", true},
            {"kept.bin", random_bytes(300000, 1)},
            {"a.bin", random_bytes(3000, version == "1" ? 2 : 3)}};
  }

  // Every entry under the library on the library's own drive, relative to it: links are not
  // followed, and nothing on another drive (a game's drive mounted there, or one whose daemon
  // died) is listed, only its mount point.
  std::set<std::string> on_the_library_drive() const {
    std::set<std::string> out;
    struct stat root {};
    EXPECT_EQ(::lstat(library().c_str(), &root), 0);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(library(), ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().lexically_relative(library()).string());
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || st.st_dev != root.st_dev) it.disable_recursion_pending();
    }
    EXPECT_FALSE(ec) << ec.message();
    return out;
  }

  // Those of them in the library's games folder.
  std::set<std::string> in_games_on_the_library_drive() const {
    std::set<std::string> out;
    for (auto& e : on_the_library_drive()) {
      if (e.starts_with("games/")) out.insert(e);
    }
    return out;
  }
};

class JobsUnpluggedDriveTest : public AwayDriveTest, public ::testing::WithParamInterface<UnpluggedCase> {};

// An update of the installed game with its drive unplugged would put only the changed file onto
// the library's drive and call build 2 installed: once the drive is back, build 1 runs under build
// 2's name. The job stops before it fetches or makes anything, naming the game's folder; a build
// it staged before stays. With the drive back, the update goes in onto the drive.
TEST_P(JobsUnpluggedDriveTest, AnUpdateWaitsForTheDrive) {
  const UnpluggedCase& c = GetParam();
  service.publish("demo", "1", build("1"), launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  const auto d = dirs("demo");
  GameDrive drive(tmp.path(), d, c.drive, c.away);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  service.publish("demo", "2", build("2"), launch_options("run.sh"));
  if (c.start == Start::StagedWhilePlaying) {
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running = std::make_shared<RunningGame>(); });
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running.reset(); });
    ASSERT_EQ(game(*engine, "demo")->staged_version, "2");
  }
  const auto staged_before = files_under(d.download_dir);
  drive.take_away();
  const auto library_before = on_the_library_drive();
  const auto games_before = in_games_on_the_library_drive();
  service.clear_log();

  std::optional<std::string> error;
  if (c.start == Start::Refresh) {
    run_refresh(engine, true);
    ASSERT_TRUE(wait_idle(*engine, "demo"));
    error = game(*engine, "demo")->error;
  } else {
    error = run_job(engine, "demo", JobKind::Update);
  }

  ASSERT_TRUE(error) << "updated; the library's drive now holds "
                     << ::testing::PrintToString(on_the_library_drive());
  EXPECT_EQ(*error, unplugged_text(d.install_dir));
  EXPECT_TRUE(game(*engine, "demo")->folder_missing);
  EXPECT_EQ(on_the_library_drive(), library_before) << "something was made on the library's drive";
  EXPECT_EQ(files_under(d.download_dir), staged_before);
  EXPECT_TRUE(service.requests_to("/cdn/chunks/").empty()) << "the job fetched chunks for an apply it cannot make";
  EXPECT_FALSE(apply_recorded(d));
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");

  ASSERT_TRUE(drive.bring_back()) << drive.error();
  service.clear_log();
  const auto again = run_job(engine, "demo", JobKind::Update);
  ASSERT_FALSE(again) << *again;
  EXPECT_EQ(game(*engine, "demo")->installed_version, "2");
  EXPECT_FALSE(game(*engine, "demo")->folder_missing);
  EXPECT_EQ(files_under(drive.real), as_map(build("2")));
  EXPECT_FALSE(fs::exists(d.download_dir));
  if (c.start == Start::StagedWhilePlaying) {
    EXPECT_TRUE(service.requests_to("/cdn/chunks/").empty()) << "the staged build was fetched again";
  }
  // It all went onto the drive.
  drive.unplug();
  EXPECT_EQ(in_games_on_the_library_drive(), games_before);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, JobsUnpluggedDriveTest,
    ::testing::Values(UnpluggedCase{"AnUpdateWithTheDriveAtGamesUnplugged", Drive::AtGames, Start::Job},
                      UnpluggedCase{"AnUpdateWithTheDriveAtTheGameFolderUnplugged", Drive::AtTheGameFolder,
                                    Start::Job},
                      UnpluggedCase{"AnUpdateThroughALinkToAnUnpluggedDrive", Drive::BehindALink, Start::Job},
                      UnpluggedCase{"AnAutomaticUpdateWithTheDriveAtGamesUnplugged", Drive::AtGames,
                                    Start::Refresh},
                      UnpluggedCase{"AnAutomaticUpdateWithTheDriveAtTheGameFolderUnplugged",
                                    Drive::AtTheGameFolder, Start::Refresh},
                      UnpluggedCase{"AStagedUpdateWithTheDriveAtGamesUnplugged", Drive::AtGames,
                                    Start::StagedWhilePlaying},
                      UnpluggedCase{"AStagedUpdateWithTheDriveAtTheGameFolderUnplugged", Drive::AtTheGameFolder,
                                    Start::StagedWhilePlaying},
                      UnpluggedCase{"AnUpdateThroughALinkToADriveWhoseDaemonDied", Drive::BehindALink, Start::Job,
                                    Away::DaemonKilled},
                      UnpluggedCase{"AnUpdateWithADriveWhoseDaemonDiedAtTheGameFolder", Drive::AtTheGameFolder,
                                    Start::Job, Away::DaemonKilled},
                      UnpluggedCase{"AnUpdateWithADriveWhoseDaemonDiedAtGames", Drive::AtGames, Start::Job,
                                    Away::DaemonKilled}),
    [](const ::testing::TestParamInfo<UnpluggedCase>& info) { return std::string(info.param.name); });

// What the player tries while the game's drive is away.
enum class Step {
  Play,
  Verify,
  InstallAnother,  // the install of another game into the library, whose games/ is the drive
};

struct AwayCase {
  const char* name;
  Step step;
  Drive drive;
  Away away;

  friend void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }
};

class JobsAwayDriveTest : public AwayDriveTest, public ::testing::WithParamInterface<AwayCase> {};

// Play answered "Couldn't start …/run.sh: No such file or directory" (or the drive's own error);
// Verify counted every file missing and fetched the whole game onto the library's drive, where it
// stayed, or rebuilt it in the folder the drive leaves behind; an install into games/ left empty
// by the drive put the game there, hidden once the drive is back. Each step now stops before it
// fetches or makes anything and tells the player the drive is away; once it is back, the step
// works.
TEST_P(JobsAwayDriveTest, AStepWaitsForTheDrive) {
  const AwayCase& c = GetParam();
  service.publish("demo", "1", build("1"), launch_options("run.sh"));
  service.publish("other", "1", build("2"), launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  add_catalogue_game(*engine, "other");
  const auto d = dirs("demo");
  GameDrive drive(tmp.path(), d, c.drive, c.away);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  drive.take_away();
  const auto library_before = on_the_library_drive();
  service.clear_log();
  const std::string slug = c.step == Step::InstallAnother ? "other" : "demo";

  const auto step = [&]() -> std::optional<std::string> {
    switch (c.step) {
      case Step::Play: {
        auto played = play_game(engine, "demo");
        if (played) return std::nullopt;
        return played.error();
      }
      case Step::Verify: return run_job(engine, "demo", JobKind::Repair);
      case Step::InstallAnother: return run_job(engine, "other", JobKind::Install);
    }
    return std::nullopt;
  };
  const auto error = step();

  ASSERT_TRUE(error) << "went ahead; the library's drive now holds " << ::testing::PrintToString(on_the_library_drive());
  if (c.step == Step::InstallAnother) {
    EXPECT_EQ(*error, (library() / "games").string() +
                          " isn't there. If this library's games are on a drive that isn't plugged in, plug it in "
                          "and try again.");
    EXPECT_FALSE(game(*engine, "other")->installed);
  } else {
    EXPECT_EQ(*error, unplugged_text(d.install_dir));
    EXPECT_TRUE(game(*engine, "demo")->folder_missing);
  }
  EXPECT_EQ(game(*engine, slug)->error, *error);
  EXPECT_TRUE(service.requests_to("/cdn/chunks/").empty()) << "chunks were fetched for a drive that is away";
  EXPECT_EQ(on_the_library_drive(), library_before) << "something was made on the library's drive";
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");

  ASSERT_TRUE(drive.bring_back()) << drive.error();
  switch (c.step) {
    case Step::Play: {
      auto played = play_game(engine, "demo");
      ASSERT_TRUE(played) << played.error();
      EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
      break;
    }
    case Step::Verify: {
      const auto again = run_job(engine, "demo", JobKind::Repair);
      ASSERT_FALSE(again) << *again;
      EXPECT_EQ(game(*engine, "demo")->notice, "Every file checked out.");
      EXPECT_FALSE(fs::exists(d.download_dir));
      break;
    }
    case Step::InstallAnother: {
      const auto again = run_job(engine, "other", JobKind::Install);
      ASSERT_FALSE(again) << *again;
      EXPECT_EQ(installed_files("other"), as_map(build("2")));
      break;
    }
  }
  EXPECT_FALSE(game(*engine, slug)->error);
  EXPECT_FALSE(game(*engine, slug)->folder_missing);
  // Nothing of either game went onto the library's drive.
  drive.unplug();
  std::set<std::string> games_before;
  for (const auto& e : library_before) {
    if (e.starts_with("games/")) games_before.insert(e);
  }
  EXPECT_EQ(in_games_on_the_library_drive(), games_before);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, JobsAwayDriveTest,
    ::testing::Values(
        AwayCase{"PlayWithTheDriveAtGamesUnplugged", Step::Play, Drive::AtGames, Away::Unplugged},
        AwayCase{"PlayWithTheDriveAtTheGameFolderUnplugged", Step::Play, Drive::AtTheGameFolder, Away::Unplugged},
        AwayCase{"PlayThroughALinkToAnUnpluggedDrive", Step::Play, Drive::BehindALink, Away::Unplugged},
        AwayCase{"PlayThroughALinkToADriveWhoseDaemonDied", Step::Play, Drive::BehindALink, Away::DaemonKilled},
        AwayCase{"PlayWithADriveWhoseDaemonDiedAtTheGameFolder", Step::Play, Drive::AtTheGameFolder,
                 Away::DaemonKilled},
        AwayCase{"VerifyWithTheDriveAtGamesUnplugged", Step::Verify, Drive::AtGames, Away::Unplugged},
        AwayCase{"VerifyWithTheDriveAtTheGameFolderUnplugged", Step::Verify, Drive::AtTheGameFolder,
                 Away::Unplugged},
        AwayCase{"VerifyThroughALinkToAnUnpluggedDrive", Step::Verify, Drive::BehindALink, Away::Unplugged},
        AwayCase{"VerifyThroughALinkToADriveWhoseDaemonDied", Step::Verify, Drive::BehindALink, Away::DaemonKilled},
        AwayCase{"VerifyWithADriveWhoseDaemonDiedAtGames", Step::Verify, Drive::AtGames, Away::DaemonKilled},
        AwayCase{"AnotherInstallWithTheDriveAtGamesUnplugged", Step::InstallAnother, Drive::AtGames,
                 Away::Unplugged},
        AwayCase{"AnotherInstallWithADriveWhoseDaemonDiedAtGames", Step::InstallAnother, Drive::AtGames,
                 Away::DaemonKilled}),
    [](const ::testing::TestParamInfo<AwayCase>& info) { return std::string(info.param.name); });

// A library from before the launcher kept its record of a games folder on another drive: the
// start sees games/ as a mount point and records it, so that once the drive is unplugged, an
// install into the games folder it leaves empty is refused, as for a library the launcher
// installed into with the drive there; the record lasts over restarts.
TEST_F(AwayDriveTest, AGamesFolderSeenOnAnotherDriveAtTheStartIsRememberedOnceUnplugged) {
  service.publish("demo", "1", build("1"), launch_options("run.sh"));
  service.publish("other", "1", build("2"), launch_options("run.sh"));
  const auto d = dirs("demo");
  GameDrive drive(tmp.path(), d, Drive::AtGames, Away::Unplugged);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  const fs::path record = client::games_on_another_drive_record(library());
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    engine->shutdown();
  }
  ASSERT_TRUE(fs::exists(record)) << "the install did not record games/ on another drive";
  fs::remove(record);
  start_engine()->shutdown();
  EXPECT_TRUE(fs::exists(record)) << "the start did not record games/ on another drive";
  drive.take_away();

  auto engine = start_engine();
  add_catalogue_game(*engine, "other");
  const auto error = run_job(engine, "other", JobKind::Install);
  ASSERT_TRUE(error) << "installed onto the library's drive";
  EXPECT_EQ(*error, (library() / "games").string() +
                        " isn't there. If this library's games are on a drive that isn't plugged in, plug it in and "
                        "try again.");
  EXPECT_TRUE(in_games_on_the_library_drive().empty());
}

class JobsDownloadAgainDeadDriveTest : public AwayDriveTest, public ::testing::WithParamInterface<Drive> {};

// "Download again" is offered for a folder whose FUSE daemon died too (it isn't there), but that
// folder takes no rebuild: the repair's look at the files stopped at the drive's raw error ("io:
// …/run.sh: Transport endpoint is not connected"), which took the message and the offer away. It
// now says the folder isn't there, keeps the offer, and fetches nothing; once the drive is mounted
// anew, a verify finds the game whole.
TEST_P(JobsDownloadAgainDeadDriveTest, DownloadAgainOntoADriveWhoseDaemonDiedFetchesNothing) {
  service.publish("demo", "1", build("1"), launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  const auto d = dirs("demo");
  GameDrive drive(tmp.path(), d, GetParam(), Away::DaemonKilled);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  drive.take_away();
  const auto library_before = on_the_library_drive();
  service.clear_log();

  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Repair, {.download_again = true}));
  ASSERT_TRUE(wait_idle(*engine, "demo"));

  const auto g = game(*engine, "demo");
  ASSERT_TRUE(g->error) << "went ahead";
  EXPECT_EQ(*g->error, unplugged_text(d.install_dir));
  EXPECT_TRUE(g->folder_missing);
  EXPECT_EQ(service.requests_to("/cdn/chunks/").size(), 0u) << "chunks were fetched for a drive that is away";
  EXPECT_EQ(on_the_library_drive(), library_before);

  ASSERT_TRUE(drive.bring_back()) << drive.error();
  const auto again = run_job(engine, "demo", JobKind::Repair);
  ASSERT_FALSE(again) << *again;
  EXPECT_EQ(game(*engine, "demo")->notice, "Every file checked out.");
  EXPECT_FALSE(game(*engine, "demo")->folder_missing);
}

INSTANTIATE_TEST_SUITE_P(Drives, JobsDownloadAgainDeadDriveTest,
                         ::testing::Values(Drive::AtGames, Drive::AtTheGameFolder),
                         [](const ::testing::TestParamInfo<Drive>& info) {
                           return std::string(info.param == Drive::AtGames ? "AtGames" : "AtTheGameFolder");
                         });

// How the player's game folder went.
enum class Gone {
  Deleted,
  Emptied,
  LinkToNothing,  // moved elsewhere behind a link, then deleted there
};

struct GoneCase {
  const char* name;
  Gone gone;

  friend void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
};

class JobsFolderGoneTest : public AwayDriveTest, public ::testing::WithParamInterface<GoneCase> {};

// A game folder the player deleted looks like a drive that is away, and Verify no longer rebuilds
// it unasked: it says the folder isn't there, fetching nothing. The player's choice to download the
// game again into its library rebuilds it whole; a link to nothing gives way to a folder of the
// library's own.
TEST_P(JobsFolderGoneTest, DownloadAgainRebuildsWhatVerifyLeaves) {
  const std::vector<FileSpec> files = {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data/a.bin", random_bytes(3000, 1)}};
  service.publish("demo", "1", files, launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  const auto d = dirs("demo");
  fs::remove_all(d.install_dir);
  if (GetParam().gone == Gone::Emptied) fs::create_directories(d.install_dir);
  if (GetParam().gone == Gone::LinkToNothing) fs::create_symlink(tmp.path() / "moved" / "demo", d.install_dir);
  const auto library_before = on_the_library_drive();
  service.clear_log();

  const auto error = run_job(engine, "demo", JobKind::Repair);

  ASSERT_TRUE(error) << "rebuilt unasked";
  EXPECT_EQ(*error, unplugged_text(d.install_dir));
  EXPECT_TRUE(game(*engine, "demo")->folder_missing);
  EXPECT_TRUE(service.requests_to("/cdn/chunks/").empty());
  EXPECT_EQ(on_the_library_drive(), library_before);

  ASSERT_TRUE(begin_job(engine, "demo", JobKind::Repair, {.download_again = true}));
  ASSERT_TRUE(wait_idle(*engine, "demo"));
  const auto g = game(*engine, "demo");
  ASSERT_FALSE(g->error) << *g->error;
  EXPECT_FALSE(g->folder_missing);
  EXPECT_EQ(installed_files("demo"), as_map(files));
  EXPECT_FALSE(fs::is_symlink(d.install_dir));
  EXPECT_EQ(g->installed_version, "1");
  EXPECT_FALSE(fs::exists(d.download_dir));
  auto played = play_game(engine, "demo");
  ASSERT_TRUE(played) << played.error();
  EXPECT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
}

INSTANTIATE_TEST_SUITE_P(Folders, JobsFolderGoneTest,
                         ::testing::Values(GoneCase{"Deleted", Gone::Deleted}, GoneCase{"Emptied", Gone::Emptied},
                                           GoneCase{"LinkToNothing", Gone::LinkToNothing}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

// A verify that stops half-way (cancelled while it checks the files, or while it rebuilds the bad
// ones, fetching the chunks they lack) leaves nothing on the library's drive: what it fetched and
// built is no staged build anything shows or takes up.
TEST_F(AwayDriveTest, AVerifyCancelledHalfWayLeavesNothing) {
  const core::ChunkSizes big{16384, 65536, 262144};
  std::vector<FileSpec> files;
  for (int i = 0; i < 32; ++i) files.push_back({"f" + std::to_string(i) + ".bin", random_bytes(256 << 10, 100 + i)});
  std::mutex wanted_lock;
  std::string wanted_slug, wanted_phase;
  std::atomic<bool> met{false};
  EngineOptions options = quiet_options();
  options.on_job_report = [&](const std::string& slug, const Job& job) {
    std::lock_guard lock(wanted_lock);
    if (slug != wanted_slug || job.phase != wanted_phase) return;
    met = true;
    job.cancel.cancel();
  };
  auto engine = start_engine(options);
  for (const std::string phase : {"verifying", "building"}) {
    SCOPED_TRACE(phase);
    const std::string slug = "cancel-" + phase;
    service.publish(slug, "1", files, [&] { auto o = launch_options(std::nullopt); o.sizes = big; return o; }());
    add_catalogue_game(*engine, slug);
    ASSERT_FALSE(run_job(engine, slug, JobKind::Install));
    // Half the files damaged: the repair has many to fetch and rebuild.
    for (int i = 0; i < 32; i += 2) playvane::testing::write_bytes(dirs(slug).install_dir / files[i].path, "damaged");
    const auto library_before = on_the_library_drive();
    met = false;
    {
      std::lock_guard lock(wanted_lock);
      wanted_slug = slug;
      wanted_phase = phase;
    }

    ASSERT_TRUE(begin_job(engine, slug, JobKind::Repair));
    ASSERT_TRUE(wait_idle(*engine, slug));

    EXPECT_TRUE(met) << "never saw the phase";
    EXPECT_FALSE(game(*engine, slug)->error);
    EXPECT_EQ(on_the_library_drive(), library_before) << "the verify left what it fetched";
  }
}

}  // namespace
}  // namespace playvane::engine
