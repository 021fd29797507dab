// A launcher killed while its update copies files to the drive the player moved the game to
// (games/<slug> a link to a folder on a tmpfs), or while it renames them into place. The tmpfs needs the namespace of
// testing/in_own_mount_namespace.sh (ctest runs this there); elsewhere it skips.
#include <csignal>

#include "apply_record.h"
#include "faults_fixture.h"
#include "file_size_limit.h"
#include "playvane/testing/tmpfs_mount.h"
#include "worker_process.h"

namespace playvane::engine {
namespace {

using test::FaultsTest;
using test::FileSizeLimit;
using test::WorkerProcess;
using test::wait_until;
namespace fs = std::filesystem;

// The second launcher applies the staged update into the game's folder on the other drive and is
// killed there and then, as by a kill -9:
//  - while it copies the staged files onto that drive (big.bin passes the file size limit): the
//    game is untouched, and the next start deletes the part-made copy, keeps the staged build and
//    plays the old one, until the update is asked for again;
//  - after its renames, as it writes manifest.json (the only file past the limit): the apply was
//    recorded, and the next start leaves it, as it reads nothing of the game's drive: the game
//    shows the update staged, and Play finishes the apply before it starts the new build; also
//    where the new build's files are larger than the old ones and the drive had room for one copy
//    of them beside the old build, and no more.
// Either way the game's folder is one whole build, the link stays a link, and Play runs that build.
TEST_F(FaultsTest, KilledDuringAnUpdateOnAnotherDriveTheNextStartHasOneWholeBuild) {
  const struct {
    const char* name;
    bool renamed;  // killed after the renames, else during the copy
    bool tight;    // the drive holds the old build and one copy of the larger new one, no more
  } cases[] = {{"killed during the copy", false, false},
               {"killed after the renames", true, false},
               {"killed after the renames, with room for one copy", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playvane::testing::TempDir case_tmp;
    const fs::path played = case_tmp.path() / "played";
    const auto build = [&](const std::string& version) {
      const std::uint64_t seed = version == "1" ? 1 : 2;
      std::vector<playvane::testing::FileSpec> files{
          {"a.bin", playvane::testing::random_bytes(5000, seed)},
          {"run.sh", "#!/bin/sh\necho " + version + " > '" + played.string() + "'\n", true}};
      if (!c.renamed) files.push_back({"big.bin", playvane::testing::random_bytes(3 << 20, 10 + seed)});
      // Enough files that manifest.json outgrows the limit that each of them stays under.
      const std::size_t size = c.tight && version == "2" ? 5000 : 1000;
      for (int i = 0; c.renamed && i < 300; ++i) {
        files.push_back({"many/f" + std::to_string(i), playvane::testing::random_bytes(size, 100 * seed + i)});
      }
      return files;
    };
    const std::string slug = c.tight ? "tight" : c.renamed ? "renamed" : "copying";
    // Cut as a published game is, not in the few hundred bytes that make a small test file several
    // chunks: big.bin is here for its size alone, and in such chunks it made twelve thousand chunk
    // files, each written and deleted on the library's drive. Deleted one by one (on a drive that
    // discards each freed block before the next deletion), those took the job past any bound once
    // the machine was busy.
    auto published = launch_options("run.sh");
    published.sizes = core::ChunkSizes{16u << 10, 64u << 10, 256u << 10};
    service.publish(slug, "1", build("1"), published);
    const auto d = dirs(slug);
    {
      auto engine = start_engine();
      add_catalogue_game(*engine, slug);
      ASSERT_FALSE(run_job(engine, slug, JobKind::Install));
      // Staged while the game counts as running, so that the apply is left for the second launcher.
      service.publish(slug, "2", build("2"), published);
      engine->update_state([&](EngineState& s) { find_game(s, slug)->running = std::make_shared<RunningGame>(); });
      ASSERT_FALSE(run_job(engine, slug, JobKind::Update));
      ASSERT_EQ(game(*engine, slug)->staged_version, "2");
      engine->update_state([&](EngineState& s) { find_game(s, slug)->running.reset(); });
      engine->shutdown();
    }
    const fs::path drive2 = case_tmp.path() / "drive2";
    fs::create_directories(drive2);
    // Tight: 1000 pages, for the old build (303) beside the copy of the new one (603).
    playvane::testing::TmpfsMount mount(drive2, c.tight ? "size=4000k" : "size=64m");
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    const fs::path moved = drive2 / slug;
    fs::copy(d.install_dir, moved, fs::copy_options::recursive);
    fs::remove_all(d.install_dir);
    fs::create_symlink(moved, d.install_dir);

    playvane::testing::write_bytes(data_dir() / "settings.json", "{\"api_url\":\"" + service.url() +
                                                                     "\",\"libraries\":[\"" + library().string() +
                                                                     "\"],\"auto_download\":false}");
    {
      std::optional<WorkerProcess> other;
      {
        const FileSizeLimit limit(c.renamed ? 16 << 10 : 1 << 20);
        other.emplace(data_dir(), slug, case_tmp.path() / "other.out");
      }
      ASSERT_TRUE(other->started());
      ASSERT_EQ(other->wait_exit(), 128 + SIGXFSZ) << other->output();
    }
    EXPECT_EQ(apply_recorded(d), c.renamed);
    if (!c.renamed) {
      auto left = files_under(moved);
      EXPECT_TRUE(fs::exists(moved / ".playvane-staging")) << "the kill came before the copy";
      std::erase_if(left, [](const auto& file) { return file.first.starts_with(".playvane-staging/"); });
      EXPECT_TRUE(left == as_map(build("1"))) << "the game changed before its copy was whole";
    }

    const std::string version = c.renamed ? "2" : "1";
    auto engine = start_engine();
    auto g = game(*engine, slug);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->installed_version, "1");
    EXPECT_EQ(g->staged_version, "2");
    EXPECT_EQ(apply_recorded(d), c.renamed);
    EXPECT_TRUE(fs::is_symlink(d.install_dir));
    // The start reads nothing of the game's drive: a part-made copy waits there, unseen by the
    // game, for the game's next job, and a recorded apply for its next job or Play.
    auto shown = files_under(moved);
    std::erase_if(shown, [](const auto& file) { return file.first.starts_with(".playvane-staging/"); });
    EXPECT_TRUE(shown == as_map(build(version))) << "not one whole build " << version;
    const auto started = play_game(engine, slug);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_until([&] { return !game(*engine, slug)->running; }));
    EXPECT_EQ(playvane::testing::read_bytes(played), version + "\n");
    // The staged build goes in once the game has closed, as any update staged while it ran; an
    // apply Play finished is in already.
    EXPECT_TRUE(wait_until([&] { return game(*engine, slug)->installed_version == "2"; }));
    EXPECT_TRUE(files_under(moved) == as_map(build("2"))) << "the update did not go in whole";
    EXPECT_FALSE(apply_recorded(d));
    engine->shutdown();
  }
}

}  // namespace
}  // namespace playvane::engine
