// The launcher's own library (`library` in its data folder) moved by the player onto a drive of its
// own: a link from the data folder to a folder there, or the drive mounted at `library`. When that
// drive does not answer at the start (a share out of reach, a disk hung or asleep: here an exFAT
// drive whose FUSE driver is stopped), the start waits for it no longer than for any library, and
// once the drive answers the library shows as what it is there. The start never makes or writes
// anything through the link or the mount. The drives need the namespace of
// testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere the tests skip.
//
// Every call that may wait on the stopped drive runs off the test's thread with a bound, and the
// driver goes on whichever way the test ends, so a call stuck there fails the test rather than
// hanging it.
#include <chrono>
#include <optional>

#include <set>
#include <string>

#include "bounded_calls.h"
#include "jobs_fixture.h"
#include "playvane/engine/library_file.h"
#include "playvane/engine/remembered_games.h"
#include "playvane/testing/image_drive.h"

namespace playvane::engine {
namespace {

namespace fs = std::filesystem;
using playvane::testing::ImageDrive;
using std::chrono::steady_clock;

// Long enough for any step on a loaded machine; a step that waits on a stopped drive never ends.
constexpr std::chrono::seconds kPatience{60};
// What the start may take beyond the scan's wait for its own work (settings, session, client) on a
// loaded machine. A start that waits for the drive never returns while the driver is stopped.
constexpr std::chrono::seconds kStartWork{5};

// Every name below `root`, folders too.
std::set<std::string> names_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(fs::relative(entry.path(), root).string());
  return out;
}

struct Arrangement {
  const char* name;
  bool mounted_at_library;  // else a link from `library` to the folder Playvane on the drive
  bool library_json;        // library.json on the drive before the start
  bool remembered;          // remembered-games.json lists the library with no game
};

class OwnLibraryDriveTest : public test::JobsTest, public ::testing::WithParamInterface<Arrangement> {
 protected:
  fs::path own() const { return data_dir() / "library"; }

  // The launcher's own waits, as the player's launcher starts; no tasks, so that the table is
  // only what the start and the late read made of it.
  static EngineOptions launcher_waits() {
    EngineOptions o = quiet_options();
    const EngineOptions defaults;
    o.drive_answer_bound = defaults.drive_answer_bound;
    o.scan_wait = defaults.scan_wait;
    o.remembered_grace = defaults.remembered_grace;
    return o;
  }

  std::optional<LibraryStatus> own_status(const Engine& engine) const {
    return engine.read_state([&](const EngineState& s) -> std::optional<LibraryStatus> {
      for (const auto& l : s.libraries) {
        if (l.path == own().string()) return l;
      }
      return std::nullopt;
    });
  }

  static std::string message(const Engine& engine) {
    return engine.read_state([](const EngineState& s) { return s.message ? s.message->text : std::string(); });
  }

  std::optional<ImageDrive> drive;
  test::EnginesAtEnd engines_at_end;
  test::BoundedCalls calls;  // after the engines: joined before they shut down
};

TEST_P(OwnLibraryDriveTest, TheStartDoesNotWaitForItsDriveAndShowsItOnceItAnswers) {
  const Arrangement& c = GetParam();
  fs::create_directories(data_dir());
  const fs::path drive_at = c.mounted_at_library ? own() : tmp.mkdir("drive");
  if (c.mounted_at_library) fs::create_directories(own());
  drive.emplace(drive_at, ImageDrive::Format::Exfat, 64u << 20, ImageDrive::KernelCache::Off, tmp.path() / "drive.img");
  if (!drive->mounted()) GTEST_SKIP() << drive->error();
  const fs::path there = c.mounted_at_library ? own() : drive_at / "Playvane";
  fs::create_directories(there);
  if (!c.mounted_at_library) fs::create_directory_symlink(there, own());
  std::string id;
  if (c.library_json) {
    const auto claimed = claim_library_at(there);
    ASSERT_TRUE(claimed) << claimed.error();
    id = claimed->id;
  }
  if (c.remembered) {
    RememberedGames(data_dir() / "remembered-games.json").remember(own().string(), {id, {}});
  }
  const auto written_before = names_under(there);
  const EngineOptions options = launcher_waits();

  std::shared_ptr<Engine> engine;
  {
    auto stopped = drive->stop_driver();
    ASSERT_TRUE(stopped.stopped()) << drive->driver_report();
    const auto began = steady_clock::now();
    const auto made = calls([app = app, options, &at_end = engines_at_end] {
      auto made = new_engine(app, options);
      if (made) at_end.keep(made.value());
      return made;
    }, kPatience);
    const auto took = steady_clock::now() - began;
    ASSERT_TRUE(made) << "the start waited for the drive: no engine after " << kPatience.count() << " s";
    ASSERT_TRUE(*made) << made->error();
    engine = made->value();
    EXPECT_LE(took, options.scan_wait + kStartWork)
        << "the start took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto shown = own_status(*engine);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->reading) << "the library's read came in while its drive was stopped";
  }

  const auto in = [&] {
    const auto s = own_status(*engine);
    return s && !s->reading;
  };
  ASSERT_TRUE(test::wait_until(in, kPatience)) << "the library's read never came in once the drive answered";
  const auto shown = own_status(*engine);
  EXPECT_EQ(shown->available, c.library_json);
  EXPECT_TRUE(shown->answering);
  if (c.library_json) EXPECT_TRUE(shown->free_bytes);
  EXPECT_EQ(message(*engine), "");
  EXPECT_EQ(names_under(there), written_before) << "the start wrote on the player's drive";
}

INSTANTIATE_TEST_SUITE_P(Arrangements, OwnLibraryDriveTest,
                         ::testing::Values(Arrangement{"LinkWithoutLibraryJson", false, false, false},
                                           Arrangement{"LinkWithLibraryJson", false, true, false},
                                           Arrangement{"LinkRememberedWithNoGame", false, true, true},
                                           Arrangement{"MountedWithoutLibraryJson", true, false, false}),
                         [](const ::testing::TestParamInfo<Arrangement>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
