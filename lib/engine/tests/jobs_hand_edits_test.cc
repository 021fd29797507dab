// What a player's hand leaves in a library, all on the library's own drive: a game's folder, or
// the whole games folder, deleted or emptied; a game's state folder without its install.json
// (what an uninstall killed at its end left); the state folder an uninstall renamed aside. None is
// a drive that is away: another install into the library goes ahead, the game whose folder went
// says so and can be downloaded again or uninstalled, and a leftover counts as no game.
#include <sys/stat.h>

#include "jobs_fixture.h"
#include "playvane/client/folder_there.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/running_game.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

enum class Edit {
  GameFolderDeleted,   // games/demo, the only game's: games/ is left empty
  GamesEmptied,        // both games' folders in games/
  GamesDeleted,        // games/ whole, both games' folders with it
  LeftoverRecord,      // no game installed; state/gone holds manifest.json and a lock, no install.json
  LeftoverAside,       // no game installed; state/.gone.uninstalled, and games/ deleted
};

struct EditCase {
  const char* name;
  Edit edit;

  friend void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }
};

class JobsHandEditTest : public JobsTest, public ::testing::WithParamInterface<EditCase> {
 protected:
  std::vector<FileSpec> build(std::uint64_t seed) {
    return {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data/a.bin", random_bytes(3000, seed)}};
  }
};

// Each was refused twice: "…/games isn't there. If this library's games are on a drive that isn't
// plugged in, plug it in and try again.", with nothing unplugged; a leftover record refused every
// install into the library for good. Now the install goes ahead, after a restart too (the scan
// reads the library again); the game whose folder the player deleted says it isn't there, and its
// uninstall leaves nothing of it.
TEST_P(JobsHandEditTest, AnotherInstallGoesAhead) {
  const Edit edit = GetParam().edit;
  const bool with_games = edit != Edit::LeftoverRecord && edit != Edit::LeftoverAside;
  service.publish("demo", "1", build(1), launch_options("run.sh"));
  service.publish("second", "1", build(2), launch_options("run.sh"));
  service.publish("other", "1", build(3), launch_options("run.sh"));
  const auto d = dirs("demo");
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    add_catalogue_game(*engine, "second");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    if (edit == Edit::GamesEmptied || edit == Edit::GamesDeleted) {
      ASSERT_FALSE(run_job(engine, "second", JobKind::Install));
    }
    if (!with_games) {
      // "gone" once installed, its uninstall cut short: its manifest.json and lock stay.
      fs::create_directories(library() / "state" / "gone");
      fs::copy_file(d.state_dir / "manifest.json", library() / "state" / "gone" / "manifest.json");
      playvane::testing::write_bytes(library() / "state" / "gone" / "lock", "");
      if (edit == Edit::LeftoverAside) fs::rename(library() / "state" / "gone", library() / "state" / ".gone.uninstalled");
      ASSERT_TRUE(uninstall_game(engine, "demo", false));
    }
    engine->shutdown();
  }
  switch (edit) {
    case Edit::GameFolderDeleted: fs::remove_all(d.install_dir); break;
    case Edit::GamesDeleted:
    case Edit::LeftoverAside: fs::remove_all(library() / "games"); break;
    case Edit::GamesEmptied:
    case Edit::LeftoverRecord:
      for (const auto& e : fs::directory_iterator(library() / "games")) fs::remove_all(e.path());
      break;
  }

  auto engine = start_engine();
  add_catalogue_game(*engine, "other");
  const auto first = run_job(engine, "other", JobKind::Install);
  ASSERT_FALSE(first) << *first;
  EXPECT_EQ(installed_files("other"), as_map(build(3)));
  EXPECT_FALSE(fs::exists(library() / "state" / ".gone.uninstalled")) << "the start left the state folder aside";
  EXPECT_FALSE(game(*engine, "gone")) << "a leftover record counts as a game";

  if (!with_games) return;
  const auto g = game(*engine, "demo");
  ASSERT_TRUE(g && g->installed) << "a game whose folder went is still installed";
  auto played = play_game(engine, "demo");
  ASSERT_FALSE(played) << "played a game whose folder went";
  EXPECT_EQ(played.error(), d.install_dir.string() +
                                " isn't there. If the game is on a drive that isn't plugged in, plug it in and try again.");
  EXPECT_TRUE(game(*engine, "demo")->folder_missing);
  const auto uninstalled = uninstall_game(engine, "demo", false);
  ASSERT_TRUE(uninstalled) << uninstalled.error();
  EXPECT_FALSE(game(*engine, "demo")->installed);
  for (const auto& left : {d.install_dir, d.download_dir, d.state_dir}) {
    struct stat st {};
    EXPECT_NE(::lstat(left.c_str(), &st), 0) << left << " was left";
  }
  // And once more with the other game's folder gone too: still no drive away.
  service.publish("third", "1", build(4), launch_options("run.sh"));
  add_catalogue_game(*engine, "third");
  fs::remove_all(dirs("other").install_dir);
  const auto again = run_job(engine, "third", JobKind::Install);
  ASSERT_FALSE(again) << *again;
}

INSTANTIATE_TEST_SUITE_P(
    Edits, JobsHandEditTest,
    ::testing::Values(EditCase{"GameFolderDeleted", Edit::GameFolderDeleted},
                      EditCase{"GamesDeleted", Edit::GamesDeleted}, EditCase{"GamesEmptied", Edit::GamesEmptied},
                      EditCase{"LeftoverRecord", Edit::LeftoverRecord},
                      EditCase{"LeftoverAside", Edit::LeftoverAside}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
