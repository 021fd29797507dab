// A games folder the player once kept on another drive (a link to a USB drive, say) and moved
// back onto the library's own drive: the launcher's record of the old place stays in the
// library's state folder. The launcher has since seen the folder hold games on the library's own
// drive. The player then empties it by hand: that is no drive away, and another install goes ahead.
#include "jobs_fixture.h"
#include "playvane/client/folder_there.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

class MovedBackGamesFolderTest : public JobsTest {
 protected:
  static std::vector<FileSpec> build(std::uint64_t seed) {
    return {{"run.sh", "#!/bin/sh\nexit 0\n", true}, {"data/a.bin", random_bytes(3000, seed)}};
  }
};

TEST_F(MovedBackGamesFolderTest, AGamesFolderMovedBackAndEmptiedByHandTakesInstalls) {
  service.publish("demo", "1", build(1), launch_options("run.sh"));
  service.publish("other", "1", build(2), launch_options("run.sh"));
  {
    auto engine = start_engine();
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    engine->shutdown();
  }
  playvane::testing::write_bytes(client::games_on_another_drive_record(library()), "{}\n");
  {
    // The scan sees games/ a folder of the library's own drive, holding the game.
    auto engine = start_engine();
    ASSERT_TRUE(game(*engine, "demo") && game(*engine, "demo")->installed);
    EXPECT_FALSE(game(*engine, "demo")->folder_missing);
    engine->shutdown();
  }
  for (const auto& e : fs::directory_iterator(library() / "games")) fs::remove_all(e.path());

  auto engine = start_engine();
  add_catalogue_game(*engine, "other");
  const auto refused = run_job(engine, "other", JobKind::Install);
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(installed_files("other"), as_map(build(2)));
}

}  // namespace
}  // namespace playvane::engine
