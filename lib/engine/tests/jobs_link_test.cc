// Update and repair where the player moved a folder of the game elsewhere (their saves, into a
// folder they keep in sync) and left a symbolic link in its place.
#include "apply_record.h"
#include "jobs_fixture.h"
#include "playvane/engine/running_game.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::read_bytes;
using playvane::testing::write_bytes;
namespace fs = std::filesystem;

struct LinkCase {
  const char* name;
  JobKind kind;
  const char* verb;  // in the job's error: "…; put the folder back in its place to <verb> this game"

  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class JobsLinkCaseTest : public JobsTest, public ::testing::WithParamInterface<LinkCase> {};

// The update would change the save and a.bin and drop settings.ini; the repair would rebuild the
// save, which it cannot reach without the link. Either stops before its first change with an error
// naming the link: the game's files, the link and the player's folder stay as they were, no apply
// is left recorded, and Play starts build 1. Once the folder is back in its place, the same job
// goes in.
TEST_P(JobsLinkCaseTest, TheJobStopsBeforeItsFirstChangeAndTheGameStillPlays) {
  const LinkCase& c = GetParam();
  const fs::path played = tmp.path() / "played";
  const auto script = [&](const std::string& version) {
    return "#!/bin/sh\necho " + version + " > '" + played.string() + "'\n";
  };
  const std::vector<FileSpec> v1 = {{"run.sh", script("1"), true},
                                    {"a.bin", "build 1's data"},
                                    {"saves/default.sav", "the game's save"},
                                    {"settings.ini", "the game's settings"}};
  const std::vector<FileSpec> v2 = {{"run.sh", script("2"), true},
                                    {"a.bin", "build 2's data"},
                                    {"saves/default.sav", "the new build's save"}};
  service.publish("demo", "1", v1, launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  const auto d = dirs("demo");

  const fs::path synced = tmp.path() / "synced" / "saves";
  fs::create_directories(synced.parent_path());
  fs::rename(d.install_dir / "saves", synced);
  fs::create_directory_symlink(synced, d.install_dir / "saves");
  write_bytes(synced / "slot1.sav", "the player's progress");
  const auto synced_before = files_under(synced);
  const auto game_before = installed_files("demo");  // the link is not followed
  if (c.kind == JobKind::Update) service.publish("demo", "2", v2, launch_options("run.sh"));

  const auto error = run_job(engine, "demo", c.kind);

  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (d.install_dir / "saves").string() +
                        " is a link to another folder; put the folder back in its place to " + c.verb + " this game");
  EXPECT_EQ(installed_files("demo"), game_before);
  EXPECT_EQ(fs::read_symlink(d.install_dir / "saves"), synced);
  EXPECT_EQ(files_under(synced), synced_before);
  EXPECT_FALSE(apply_recorded(d));
  EXPECT_EQ(game(*engine, "demo")->installed_version, "1");
  auto started = play_game(engine, "demo");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_EQ(read_bytes(played), "1\n");

  fs::remove(d.install_dir / "saves");
  fs::rename(synced, d.install_dir / "saves");
  const auto again = run_job(engine, "demo", c.kind);
  ASSERT_FALSE(again) << *again;
  auto want = as_map(c.kind == JobKind::Update ? v2 : v1);
  want["saves/slot1.sav"] = "the player's progress";
  EXPECT_EQ(installed_files("demo"), want);
  EXPECT_EQ(game(*engine, "demo")->installed_version, c.kind == JobKind::Update ? "2" : "1");
}

INSTANTIATE_TEST_SUITE_P(PlayersLinks, JobsLinkCaseTest,
                         ::testing::Values(LinkCase{"AnUpdateThroughTheSavesLinkNamesIt", JobKind::Update, "update"},
                                           LinkCase{"ARepairThroughTheSavesLinkNamesIt", JobKind::Repair, "repair"}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// A folder of the staged build that is a link (put there by hand, or by another user sharing the
// library): a rename out of it would take the staged files from wherever the link leads, so the
// update stops, naming the link as the staging folder's own link is named, before its first change,
// and the game still plays build 1.
TEST_F(JobsTest, ALinkOnTheWayInTheStagingFolderStopsTheUpdateBeforeItsFirstChange) {
  const fs::path played = tmp.path() / "played";
  const auto build = [&](const std::string& version) {
    return std::vector<FileSpec>{{"run.sh", "#!/bin/sh\necho " + version + " > '" + played.string() + "'\n", true},
                                 {"data/level.bin", "level " + version}};
  };
  service.publish("demo", "1", build("1"), launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
  service.publish("demo", "2", build("2"), launch_options("run.sh"));
  // Staged while the game counts as running, so that the link goes in before the apply.
  engine->update_state([](EngineState& s) { find_game(s, "demo")->running = std::make_shared<RunningGame>(); });
  ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
  engine->update_state([](EngineState& s) { find_game(s, "demo")->running.reset(); });
  const auto d = dirs("demo");
  const fs::path linked = d.download_dir / "staging" / "data";
  const fs::path outside = tmp.path() / "outside" / "data";
  fs::create_directories(outside.parent_path());
  fs::rename(linked, outside);
  fs::create_directory_symlink(outside, linked);
  const auto game_before = installed_files("demo");

  const auto error = run_job(engine, "demo", JobKind::Update);

  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "integrity check failed: unsafe path \"" + linked.string() + "\" goes through a symbolic link");
  EXPECT_EQ(installed_files("demo"), game_before);
  EXPECT_FALSE(apply_recorded(d));
  auto started = play_game(engine, "demo");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_until([&] { return !game(*engine, "demo")->running; }));
  EXPECT_EQ(read_bytes(played), "1\n");
}

// A link whose target is gone: a saves folder moved to a drive that is not plugged in, or the whole
// game moved there (games/<slug> a link to it). The update stops before its first change, naming
// the link, and makes nothing where the link leads. Below the game's folder, the link is met by the
// apply, and the staged build waits for the drive; the game's folder itself is missed before
// anything is fetched.
TEST_F(JobsTest, ALinkWhoseTargetIsGoneStopsTheUpdateAndMakesNothingThere) {
  const struct {
    const char* name;
    const char* link;  // below the game's folder; "" for the game's folder itself
    const char* error;  // after the link's path
    bool staged;
  } cases[] = {
      {"a folder of the game", "data",
       " is a link to another folder; put the folder back in its place to update this game", true},
      {"the game's folder", "",
       " isn't there. If the game is on a drive that isn't plugged in, plug it in and try again.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playvane::testing::TempDir case_tmp;
    const auto build = [](const std::string& version) {
      return std::vector<FileSpec>{{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data/level.bin", "level " + version}};
    };
    const std::string slug = std::string(c.link).empty() ? "moved" : "saves";
    service.publish(slug, "1", build("1"), launch_options("run.sh"));
    auto engine = start_engine();
    add_catalogue_game(*engine, slug);
    ASSERT_FALSE(run_job(engine, slug, JobKind::Install));
    const auto d = dirs(slug);
    const fs::path link = std::string(c.link).empty() ? d.install_dir : d.install_dir / c.link;
    const fs::path unplugged = case_tmp.path() / "drive" / "gone";
    fs::remove_all(link);
    fs::create_directory_symlink(unplugged, link);
    service.publish(slug, "2", build("2"), launch_options("run.sh"));

    const auto error = run_job(engine, slug, JobKind::Update);

    ASSERT_TRUE(error);
    EXPECT_EQ(*error, link.string() + c.error);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(case_tmp.path() / "drive")) << "the update made the link's target";
    EXPECT_FALSE(apply_recorded(d));
    EXPECT_EQ(fs::exists(d.download_dir / "staged.json"), c.staged);
  }
}

}  // namespace
}  // namespace playvane::engine
