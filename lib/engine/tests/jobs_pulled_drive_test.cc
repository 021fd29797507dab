// An update of a game whose whole library is on one drive (ext4 with a journal and without, ext2,
// XFS, Btrfs) that is pulled out
// without ejecting, or loses power, at a point of the update job: once the files are in place,
// once manifest.json names the new build, or after the job, once Play started the game (and the
// launcher then installed another game in the library). The
// drive is stopped by copying its image as it is at that moment (what its file system had sent to
// the device, image_drive.h); the copy is then plugged back where the library was and the launcher
// started again. Mounting needs the namespace of testing/in_own_mount_namespace.sh (ctest runs
// these there); elsewhere they skip.
#include <unistd.h>

#include <atomic>
#include <optional>

#include "apply_record.h"
#include "jobs_fixture.h"
#include "playvane/client/apply_staged.h"
#include "playvane/engine/running_game.h"
#include "playvane/testing/bind_mount.h"
#include "playvane/testing/image_drive.h"

namespace playvane::engine {
namespace {

using test::JobsTest;
using test::KillGroupAtEnd;
using test::wait_until;
using playvane::testing::FileSpec;
using playvane::testing::ImageDrive;
using playvane::testing::random_bytes;
namespace fs = std::filesystem;

// 301 small files, every one rewritten with other bytes by build 2, as in the report of an update
// lost with its drive. run.sh stays running, so that the game Play started is still there when the
// drive goes.
std::vector<FileSpec> build(int version) {
  std::vector<FileSpec> files = {{"run.sh", "#!/bin/sh\n# build " + std::to_string(version) + "\nexec sleep 600\n", true}};
  for (int i = 0; i < 300; ++i) {
    files.push_back({"data/f" + std::to_string(i), random_bytes(200 + i % 7, version * 1000 + i)});
  }
  return files;
}

// What build 2 changes: every file's bytes (301 files rewritten); nothing but removals (200 of the
// data files go, and no byte is fetched); or 100 new files in 10 new folders beside build 1.
enum class Change { RewritesEveryFile, RemovesFiles, AddsFolders };

std::vector<FileSpec> build_2(Change change) {
  if (change == Change::RewritesEveryFile) return build(2);
  std::vector<FileSpec> files = build(1);
  if (change == Change::RemovesFiles) {
    files.resize(101);
  } else {
    for (int i = 0; i < 100; ++i) {
      files.push_back({"levels/l" + std::to_string(i / 10) + "/f" + std::to_string(i), random_bytes(300, 5000 + i)});
    }
  }
  return files;
}

// Where the drive is pulled: inside the update's apply (the files in place; manifest.json naming
// build 2), or after the job once Play started the game (Play's running.json is not flushed), and
// once the launcher then also installed another game in the library, whose flushed writes flush
// whatever the drive's file system logs with them.
enum class PullAt { ChangesMade, ManifestWritten, OncePlayed, OnceAnotherGameWasInstalled };

struct PulledCase {
  const char* name;
  ImageDrive::Format format;
  std::uint64_t bytes;
  PullAt at;
  Change change = Change::RewritesEveryFile;
  // The launcher runs with /sys hidden (an empty folder mounted over it), as in a container that
  // has none: whether the drive keeps a journal is then for /proc to tell.
  bool without_sys = false;

  friend void PrintTo(const PulledCase& c, std::ostream* os) { *os << c.name; }
};

// The drive's image as it is when the update job reaches one step of its apply. apply_step_seen
// takes a plain function, so the drive and the step are this one's.
struct DriveStop {
  ImageDrive* drive = nullptr;
  fs::path copy;
  std::optional<client::ApplyStep> at;
  std::atomic<bool> done{false};
  std::string error;

  void now() {
    if (!drive->copy_as_pulled(copy)) error = drive->error();
    done = true;
  }
};

DriveStop* drive_stop = nullptr;

void stop_at_step(client::ApplyStep step, const client::GameDirs&) {
  if (drive_stop != nullptr && drive_stop->at == step && !drive_stop->done) drive_stop->now();
}

// The hook set for one job, and unset however the test ends.
class StopHook {
 public:
  explicit StopHook(DriveStop& stop) {
    drive_stop = &stop;
    client::apply_step_seen = &stop_at_step;
  }
  ~StopHook() {
    client::apply_step_seen = nullptr;
    drive_stop = nullptr;
  }
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;
};

class JobsPulledDriveTest : public JobsTest, public ::testing::WithParamInterface<PulledCase> {};

// Whatever the moment the drive went, the launcher started again with it plugged back shows, and
// Play would run, one whole build under its own name: build 2 with every file of build 2, or build
// 1 with every file of build 1 and the update still staged, with no apply left recorded (the
// start's scan finishes one). A library whose renames never reached the drive while its
// manifest.json and the deletion of the apply record did showed build 2 over build 1's files,
// the staged build still there and nothing to finish it; an ext2 or an ext4 made without a journal,
// taken for a journalled ext4, showed the same once another game was installed, and kept removed
// files, or lacked the files of new folders, under build 2's name.
TEST_P(JobsPulledDriveTest, TheLauncherStartedAgainShowsOneWholeBuild) {
  const PulledCase& c = GetParam();
  fs::create_directories(library());
  ImageDrive drive(library(), c.format, c.bytes);
  if (!drive.mounted()) GTEST_SKIP() << drive.error();
  service.publish("demo", "1", build(1), launch_options("run.sh"));
  auto engine = start_engine();
  add_catalogue_game(*engine, "demo");
  const auto installed = run_job(engine, "demo", JobKind::Install);
  ASSERT_FALSE(installed) << *installed;
  // Build 1 on disk, as a player's game is long before an update.
  ASSERT_TRUE(drive.flush()) << drive.error();
  service.publish("demo", "2", build_2(c.change), launch_options("run.sh"));

  std::optional<playvane::testing::BindMount> no_sys;
  if (c.without_sys) {
    fs::create_directories(tmp.path() / "no-sys");
    no_sys.emplace(tmp.path() / "no-sys", "/sys");
    ASSERT_TRUE(no_sys->mounted()) << no_sys->error();
  }
  DriveStop stop;
  stop.drive = &drive;
  stop.copy = tmp.path() / "pulled.img";
  if (c.at == PullAt::ChangesMade) stop.at = client::ApplyStep::ChangesMade;
  if (c.at == PullAt::ManifestWritten) stop.at = client::ApplyStep::ManifestWritten;
  {
    const StopHook hook(stop);
    const auto error = run_job(engine, "demo", JobKind::Update);
    ASSERT_FALSE(error) << *error;
  }
  if (c.at == PullAt::OncePlayed || c.at == PullAt::OnceAnotherGameWasInstalled) {
    ASSERT_TRUE(play_game(engine, "demo"));
    const auto handle = game(*engine, "demo")->running;
    ASSERT_TRUE(handle);
    const KillGroupAtEnd kill(handle->record.group);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dirs("demo").state_dir / "running.json"); }));
    if (c.at == PullAt::OnceAnotherGameWasInstalled) {
      service.publish("other", "1", {{"other.bin", random_bytes(3000, 7)}});
      add_catalogue_game(*engine, "other");
      const auto other = run_job(engine, "other", JobKind::Install);
      ASSERT_FALSE(other) << *other;
    }
    stop.now();
  }
  ASSERT_TRUE(stop.done) << "the job never reached the point";
  ASSERT_EQ(stop.error, "");
  engine->shutdown();
  no_sys.reset();

  drive.unplug();
  ASSERT_TRUE(drive.plug_in(stop.copy)) << drive.error();
  auto again = start_engine();

  const auto g = game(*again, "demo");
  ASSERT_TRUE(g && g->installed_version) << "the game is no longer installed";
  const auto d = dirs("demo");
  const auto on_drive = installed_files("demo");
  const auto v1 = as_map(build(1));
  const auto v2 = as_map(build_2(c.change));
  const auto& want = *g->installed_version == "2" ? v2 : v1;
  // Told by build: 301 pairs of bytes print as pages of escapes.
  std::size_t of_build_1 = 0, of_build_2 = 0;
  std::vector<std::string> others;
  for (const auto& [path, bytes] : on_drive) {
    const bool is_1 = v1.contains(path) && v1.at(path) == bytes;
    const bool is_2 = v2.contains(path) && v2.at(path) == bytes;
    of_build_1 += is_1;
    of_build_2 += is_2;
    if (!is_1 && !is_2) others.push_back(path);
  }
  std::size_t missing = 0;
  for (const auto& [path, bytes] : want) missing += !on_drive.contains(path);
  EXPECT_TRUE(on_drive == want) << "installed: build " << *g->installed_version << "; on the drive " << of_build_1
                                << " files of build 1, " << of_build_2 << " of build 2, " << others.size()
                                << " of neither, " << missing << " of that build missing; staged build "
                                << (fs::exists(d.download_dir / "staged.json") ? "still there" : "gone");
  if (*g->installed_version == "1") {
    EXPECT_TRUE(fs::exists(d.download_dir / "staged.json")) << "build 1 with the update lost";
  } else {
    EXPECT_EQ(*g->installed_version, "2");
  }
  EXPECT_FALSE(apply_recorded(d));
}

INSTANTIATE_TEST_SUITE_P(
    PulledDrives, JobsPulledDriveTest,
    ::testing::Values(
        PulledCase{"Ext4OnceTheFilesAreInPlace", ImageDrive::Format::Ext4, 256u << 20, PullAt::ChangesMade},
        PulledCase{"Ext4OnceTheManifestNamesBuild2", ImageDrive::Format::Ext4, 256u << 20, PullAt::ManifestWritten},
        PulledCase{"Ext4OncePlayed", ImageDrive::Format::Ext4, 256u << 20, PullAt::OncePlayed},
        PulledCase{"Ext4OnceAnotherGameWasInstalled", ImageDrive::Format::Ext4, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled},
        PulledCase{"XfsOnceTheFilesAreInPlace", ImageDrive::Format::Xfs, 320u << 20, PullAt::ChangesMade},
        PulledCase{"XfsOnceTheManifestNamesBuild2", ImageDrive::Format::Xfs, 320u << 20, PullAt::ManifestWritten},
        PulledCase{"XfsOncePlayed", ImageDrive::Format::Xfs, 320u << 20, PullAt::OncePlayed},
        PulledCase{"XfsOnceAnotherGameWasInstalled", ImageDrive::Format::Xfs, 320u << 20,
                   PullAt::OnceAnotherGameWasInstalled},
        PulledCase{"BtrfsOnceTheFilesAreInPlace", ImageDrive::Format::Btrfs, 256u << 20, PullAt::ChangesMade},
        PulledCase{"BtrfsOnceTheManifestNamesBuild2", ImageDrive::Format::Btrfs, 256u << 20,
                   PullAt::ManifestWritten},
        PulledCase{"BtrfsOncePlayed", ImageDrive::Format::Btrfs, 256u << 20, PullAt::OncePlayed},
        PulledCase{"BtrfsOnceAnotherGameWasInstalled", ImageDrive::Format::Btrfs, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled},
        PulledCase{"Ext4RemovalsOnceAnotherGameWasInstalled", ImageDrive::Format::Ext4, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled, Change::RemovesFiles},
        PulledCase{"Ext4NewFoldersOnceAnotherGameWasInstalled", ImageDrive::Format::Ext4, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled, Change::AddsFolders},
        PulledCase{"Ext4NoJournalOnceTheFilesAreInPlace", ImageDrive::Format::Ext4NoJournal, 256u << 20,
                   PullAt::ChangesMade},
        PulledCase{"Ext4NoJournalOnceTheManifestNamesBuild2", ImageDrive::Format::Ext4NoJournal, 256u << 20,
                   PullAt::ManifestWritten},
        PulledCase{"Ext4NoJournalOncePlayed", ImageDrive::Format::Ext4NoJournal, 256u << 20, PullAt::OncePlayed},
        PulledCase{"Ext4NoJournalOnceAnotherGameWasInstalled", ImageDrive::Format::Ext4NoJournal, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled},
        PulledCase{"Ext4NoJournalWithoutSysOnceAnotherGameWasInstalled", ImageDrive::Format::Ext4NoJournal,
                   256u << 20, PullAt::OnceAnotherGameWasInstalled, Change::RewritesEveryFile, true},
        PulledCase{"Ext4NoJournalRemovalsOnceAnotherGameWasInstalled", ImageDrive::Format::Ext4NoJournal, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled, Change::RemovesFiles},
        PulledCase{"Ext4NoJournalNewFoldersOnceAnotherGameWasInstalled", ImageDrive::Format::Ext4NoJournal, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled, Change::AddsFolders},
        PulledCase{"Ext2OnceTheFilesAreInPlace", ImageDrive::Format::Ext2, 256u << 20, PullAt::ChangesMade},
        PulledCase{"Ext2OnceTheManifestNamesBuild2", ImageDrive::Format::Ext2, 256u << 20, PullAt::ManifestWritten},
        PulledCase{"Ext2OncePlayed", ImageDrive::Format::Ext2, 256u << 20, PullAt::OncePlayed},
        PulledCase{"Ext2OnceAnotherGameWasInstalled", ImageDrive::Format::Ext2, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled},
        PulledCase{"Ext2RemovalsOnceAnotherGameWasInstalled", ImageDrive::Format::Ext2, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled, Change::RemovesFiles},
        PulledCase{"Ext2NewFoldersOnceAnotherGameWasInstalled", ImageDrive::Format::Ext2, 256u << 20,
                   PullAt::OnceAnotherGameWasInstalled, Change::AddsFolders}),
    [](const ::testing::TestParamInfo<PulledCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::engine
