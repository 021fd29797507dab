// An update onto a game's drive that is pulled out without ejecting, or loses power, at a point of
// the apply: ext4, XFS and Btrfs drives (the kernel's), exFAT and NTFS ones (FUSE drivers) and an ext4
// one seen through bindfs (a FUSE layer whose folder fsync does nothing), the game's folder a link
// into it (games/foo -> <drive>/foo). The drive is stopped by copying its image
// as it is at that moment (what its file system had sent to the device, image_drive.h), the
// library's folder with it; then the copy is plugged back where the drive was, the library put back
// as it was, and the next start runs. Mounting needs the namespace of
// testing/in_own_mount_namespace.sh (ctest runs these there); elsewhere they skip.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "playvane/client/apply_staged.h"
#include "playvane/testing/image_drive.h"

namespace playvane::client {
namespace {

using fixture::read_bytes;
using fixture::TempDir;
using fixture::TestFile;
using playvane::testing::ImageDrive;
using playvane::testing::random_bytes;

// What the update does: an update that brings no bytes makes no copy on the game's drive, so that
// nothing but the apply's own flush puts its changes there.
enum class Update {
  RewritesEveryFile,    // 301 small files, every one rewritten with other bytes, as in the report
                        // of an update lost with its drive
  RemovesFiles,         // 200 of them removed, the rest kept as they are
  FlipsExecutableBits,  // the same bytes, 300 of them made executable
  FirstInstall,         // build 2 onto nothing installed
};

const char* name_of(Update update) {
  switch (update) {
    case Update::RewritesEveryFile:
      return "every file rewritten";
    case Update::RemovesFiles:
      return "files removed";
    case Update::FlipsExecutableBits:
      return "executable bits changed";
    case Update::FirstInstall:
      return "a first install";
  }
  return "";
}

// The installed build (none for a first install) and the one the update brings.
std::pair<std::vector<TestFile>, std::vector<TestFile>> builds_for(Update update) {
  const auto build = [](int version) {
    std::vector<TestFile> files = {{"game.bin", random_bytes(4000, version)}};
    for (int i = 0; i < 300; ++i) {
      files.push_back({"data/f" + std::to_string(i), random_bytes(200 + i % 7, version * 1000 + i)});
    }
    return files;
  };
  std::vector<TestFile> v1 = build(1);
  std::vector<TestFile> v2 = update == Update::RewritesEveryFile || update == Update::FirstInstall ? build(2) : v1;
  if (update == Update::RemovesFiles) v2.resize(101);
  if (update == Update::FlipsExecutableBits) {
    for (auto& f : v2) f.executable = f.path.starts_with("data/");
  }
  if (update == Update::FirstInstall) v1.clear();
  return {std::move(v1), std::move(v2)};
}

// Where the drive is pulled: inside the apply (the files in place; manifest.json naming build 2)
// or once it returned.
enum class PullAt { ChangesMade, ManifestWritten, Returned };

const char* name_of(PullAt at) {
  return at == PullAt::ChangesMade ? "once the files are in place"
         : at == PullAt::ManifestWritten ? "once manifest.json names build 2"
                                         : "once the apply returned";
}

// The machine stopped at one point: the drive's image and the library's folder as they are then.
// apply_step_seen takes a plain function, so the point and what to freeze are this one's.
struct Freeze {
  ImageDrive* drive = nullptr;
  fs::path drive_copy;
  fs::path library;
  fs::path library_copy;
  std::optional<ApplyStep> at;
  std::atomic<bool> done{false};
  std::string error;

  void now() {
    int code = 0;
    const std::string said = playvane::testing::run_command(
        "cp -a " + playvane::testing::shell_quote(library.string()) + " " +
            playvane::testing::shell_quote(library_copy.string()) + " 2>&1",
        code);
    if (code != 0) error = "cp -a of the library failed: " + said;
    if (!drive->copy_as_pulled(drive_copy)) error = drive->error();
    done = true;
  }
};

Freeze* freeze = nullptr;

void freeze_at_step(ApplyStep step, const GameDirs&) {
  if (freeze != nullptr && freeze->at == step && !freeze->done) freeze->now();
}

// The hook set for one apply, and unset however the test ends.
class FreezeHook {
 public:
  explicit FreezeHook(Freeze& f) {
    freeze = &f;
    apply_step_seen = &freeze_at_step;
  }
  ~FreezeHook() {
    apply_step_seen = nullptr;
    freeze = nullptr;
  }
  FreezeHook(const FreezeHook&) = delete;
  FreezeHook& operator=(const FreezeHook&) = delete;
};

// A file as the drive shows it: its bytes, and whether it is executable.
struct OnDrive {
  std::string bytes;
  bool executable = false;
};

// The regular files below `root` (followed when it is a link), path -> file; the launcher's copy
// on the drive among them when it is there.
std::map<std::string, OnDrive> files_under(const fs::path& root) {
  std::map<std::string, OnDrive> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const bool executable = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    out[fs::relative(e.path(), root).generic_string()] = {read_bytes(e.path()), executable};
  }
  return out;
}

// What a folder holds, told by build: 301 pairs of bytes print as pages of escapes.
struct Tally {
  std::size_t of_build_1 = 0;
  std::size_t of_build_2 = 0;
  std::vector<std::string> others;  // files of neither build, or at no path of build 2
};

// A file is of a build when its bytes are, and its executable bit too where the drive keeps modes
// (exFAT shows every file as executable).
Tally tally(const std::map<std::string, OnDrive>& files, const std::vector<TestFile>& v1,
            const std::vector<TestFile>& v2, bool keeps_modes) {
  std::map<std::string, std::pair<const TestFile*, const TestFile*>> builds;
  for (const auto& f : v1) builds[f.path].first = &f;
  for (const auto& f : v2) builds[f.path].second = &f;
  const auto same = [&](const OnDrive& file, const TestFile* of) {
    return of != nullptr && file.bytes == of->content && (!keeps_modes || file.executable == of->executable);
  };
  Tally out;
  for (const auto& [path, file] : files) {
    const auto found = builds.find(path);
    if (found == builds.end() || found->second.second == nullptr) {
      out.others.push_back(path);
    } else if (same(file, found->second.second)) {
      ++out.of_build_2;
    } else if (same(file, found->second.first)) {
      ++out.of_build_1;
    } else {
      out.others.push_back(path);
    }
  }
  return out;
}

// Whatever the moment the drive was pulled, the next start (the clean-up of a copy no apply needs,
// then the apply of what is still staged) leaves manifest.json naming build 2 and the drive
// holding build 2, file for file, and nothing of the copy. An apply that reported success before
// its renames reached the drive left manifest.json naming build 2 over build 1, the staged build
// deleted, and the scan then deleted the copy that held its only whole bytes; one whose removals or
// re-flags never reached the drive left build 1's files under build 2's name. Through bindfs the
// folders' fsyncs reached nothing, and build 1 stayed under build 2's name.
TEST(PulledGameDrive, AnUpdateReportedDoneSurvivesTheDrivePulledAtOnce) {
  const struct {
    const char* name;
    ImageDrive::Format format;
    std::uint64_t bytes;
    bool keeps_modes;
    bool files_of_another_user = false;
  } drives[] = {
      {"ext4", ImageDrive::Format::Ext4, 64u << 20, true},
      // 128 KiB clusters: each build of 301 files takes about 38 MiB.
      {"exFAT", ImageDrive::Format::Exfat, 128u << 20, false},
      {"XFS", ImageDrive::Format::Xfs, 320u << 20, true},
      {"Btrfs", ImageDrive::Format::Btrfs, 256u << 20, true},
      {"NTFS", ImageDrive::Format::Ntfs, 64u << 20, false},
      {"ext4 through bindfs", ImageDrive::Format::Ext4ThroughBindfs, 64u << 20, true},
      // A library two players share: build 1 installed by the other one, so that an update that
      // brings no bytes leaves the game's folder no file of this user's to flush through.
      {"ext4 through bindfs, build 1 another user's", ImageDrive::Format::Ext4ThroughBindfs, 64u << 20, true, true},
  };
  // An update pulled before it returned is finished from what is staged whatever it is; one that
  // made no copy is pulled once it returned, where only its flush stands between build 2 and the
  // old files under its name.
  const struct {
    Update update;
    PullAt at;
  } points[] = {
      {Update::RewritesEveryFile, PullAt::ChangesMade}, {Update::RewritesEveryFile, PullAt::ManifestWritten},
      {Update::RewritesEveryFile, PullAt::Returned},    {Update::RemovesFiles, PullAt::Returned},
      {Update::FlipsExecutableBits, PullAt::Returned},  {Update::FirstInstall, PullAt::Returned},
  };
  for (const auto& d : drives) {
    for (const auto& [update, at] : points) {
      const auto [v1, v2] = builds_for(update);
      SCOPED_TRACE(std::string(d.name) + ", " + name_of(update) + ", pulled " + name_of(at));
      const TempDir tmp;
      const fs::path root = tmp.path() / "drive2";
      const fs::path library = tmp.path() / "library";
      fs::create_directories(root);
      ImageDrive drive(root, d.format, d.bytes);
      if (!drive.mounted()) GTEST_SKIP() << drive.error();
      fs::create_directories(root / "foo");
      fs::create_directories(library / "games");
      fs::create_symlink(root / "foo", library / "games/foo");
      const GameDirs dirs =
          fixture::stage_update(library, "foo", update == Update::FirstInstall ? nullptr : &v1, v2);
      if (d.files_of_another_user) {
        for (const auto& e : fs::recursive_directory_iterator(root / "foo")) {
          ASSERT_EQ(::lchown(e.path().c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0) << e.path();
        }
      }
      // Build 1 and the staged update on disk, as a player's game has them long before an update.
      ASSERT_TRUE(drive.flush()) << drive.error();

      Freeze stop;
      stop.drive = &drive;
      stop.drive_copy = tmp.path() / "pulled.img";
      stop.library = library;
      stop.library_copy = tmp.path() / "library.then";
      if (at == PullAt::ChangesMade) stop.at = ApplyStep::ChangesMade;
      if (at == PullAt::ManifestWritten) stop.at = ApplyStep::ManifestWritten;
      {
        const FreezeHook hook(stop);
        auto applied = apply_staged(dirs);
        ASSERT_TRUE(applied) << applied.error().text();
        ASSERT_EQ(*applied, "2");
      }
      if (at == PullAt::Returned) stop.now();
      ASSERT_TRUE(stop.done) << "the apply never reached the point";
      ASSERT_EQ(stop.error, "");

      // The machine back on: the library as it was at that moment, the drive plugged back in.
      drive.unplug();
      fs::remove_all(library);
      fs::rename(stop.library_copy, library);
      ASSERT_TRUE(drive.plug_in(stop.drive_copy)) << drive.error();
      discard_unfinished_copy(dirs);
      auto next = apply_staged(dirs);
      ASSERT_TRUE(next) << next.error().text();

      const auto manifest = read_installed_manifest(dirs.state_dir);
      ASSERT_TRUE(manifest && manifest->has_value());
      EXPECT_EQ((*manifest)->version, "2");
      const Tally on_drive = tally(files_under(dirs.install_dir), v1, v2, d.keeps_modes);
      EXPECT_EQ(on_drive.of_build_2, v2.size()) << on_drive.of_build_1 << " files of build 1 on the drive";
      EXPECT_EQ(on_drive.others.size(), 0u) << "first of them: " << on_drive.others.front();
      EXPECT_FALSE(fs::exists(dirs.download_dir / "staged.json"));
    }
  }
}

// bindfs showing `below` at `target` with a player's options, for as long as this lives. Without
// -f it returns once its mount is there, and ends when the mount goes.
class BindfsLayer {
 public:
  BindfsLayer(const fs::path& below, const fs::path& target, const std::string& options) : target_(target) {
    int code = -1;
    said_ = playvane::testing::run_command("bindfs " + options + " " + playvane::testing::shell_quote(below.string()) +
                                               " " + playvane::testing::shell_quote(target.string()) + " 2>&1",
                                           code);
    mounted_ = code == 0;
  }
  ~BindfsLayer() { unmount(); }
  BindfsLayer(const BindfsLayer&) = delete;
  BindfsLayer& operator=(const BindfsLayer&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& said() const { return said_; }
  void unmount() {
    if (mounted_ && ::umount2(target_.c_str(), 0) != 0) ::umount2(target_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path target_;
  std::string said_;
  bool mounted_ = false;
};

// What a player sees of a file on the real drive, as one line: "mode 0644, owner 0:0, mtime
// <s>.<ns>, bytes <hash>".
std::string seen_below(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return "gone";
  std::ostringstream out;
  out << "mode 0" << std::oct << (st.st_mode & 07777) << std::dec << ", owner " << st.st_uid << ":" << st.st_gid
      << ", mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << ", bytes "
      << core::blake3_hex(read_bytes(file));
  return out.str();
}

// A player's library seen through bindfs with the options they mount it with. The apply's flush,
// and the deletion of its copy on the game's drive, each set something of one file of the game
// through the layer so that its fsync commits the drive below; that must change nothing a player
// sees of any file the update keeps, whatever the layer shows or refuses, and still put the update
// on the drive. A chmod to the mode shown made the real file 0666 under --perms=a+w and 0600
// under --perms=og-rwx.
TEST(PulledGameDrive, TheFlushThroughBindfsChangesNothingThePlayerSees) {
  // --chmod-deny refuses the mode of every file the update brings (the copy on the game's drive
  // stops there, naming the file, with nothing changed), so there the update brings none.
  const struct {
    const char* options;
    bool brings_a_file = true;
  } layers[] = {
      {""},
      {"--perms=a+w"},
      {"--perms=og-rwx"},
      {"--chmod-ignore"},
      {"--chmod-deny", false},
      {"--chmod-filter=o-r"},
      {"--chown-ignore"},
      {"--chown-deny"},
      {"--map=root/nobody"},
      {"--force-user=nobody --force-group=nogroup"},
  };
  // Build 2 keeps game.bin and 100 of the 300 data files as they are and removes the rest; with a
  // new file it makes a copy on the game's drive, and deletes it.
  std::vector<TestFile> v1 = {{"game.bin", random_bytes(4000, 1)}};
  for (int i = 0; i < 300; ++i) v1.push_back({"data/f" + std::to_string(i), random_bytes(200 + i % 7, 1000 + i)});
  v1[7].executable = true;
  const std::vector<TestFile> kept(v1.begin(), v1.begin() + 101);

  for (const auto& [opts, brings_a_file] : layers) {
    SCOPED_TRACE(std::string("bindfs ") + opts);
    std::vector<TestFile> v2 = kept;
    if (brings_a_file) v2.push_back({"extra/new.bin", random_bytes(3000, 2)});
    const TempDir tmp;
    const fs::path below = tmp.path() / "drive2.below";
    const fs::path root = tmp.path() / "drive2";
    const fs::path library = tmp.path() / "library";
    fs::create_directories(below);
    fs::create_directories(root);
    ImageDrive drive(below, ImageDrive::Format::Ext4, 64u << 20);
    if (!drive.mounted()) GTEST_SKIP() << drive.error();
    // Build 1 as the player installed it, on the drive itself; then the layer over it.
    fs::create_directories(below / "foo");
    fs::create_directories(library / "games");
    fs::create_symlink(below / "foo", library / "games/foo");
    const GameDirs dirs = fixture::stage_update(library, "foo", &v1, v2);
    fs::remove(library / "games/foo");
    fs::create_symlink(root / "foo", library / "games/foo");
    BindfsLayer layer(below, root, opts);
    ASSERT_TRUE(layer.mounted()) << layer.said();
    ASSERT_TRUE(drive.flush()) << drive.error();
    std::map<std::string, std::string> before;
    for (const auto& f : kept) before[f.path] = seen_below(below / "foo" / f.path);

    auto applied = apply_staged(dirs);
    ASSERT_TRUE(applied) << applied.error().text();
    ASSERT_EQ(*applied, "2");
    for (const auto& [path, then] : before) EXPECT_EQ(seen_below(below / "foo" / path), then) << path;

    // And the update is on the drive: pulled out now, it holds build 2, file for file, and no copy.
    ASSERT_TRUE(drive.copy_as_pulled(tmp.path() / "pulled.img")) << drive.error();
    layer.unmount();
    drive.unplug();
    ASSERT_TRUE(drive.plug_in(tmp.path() / "pulled.img")) << drive.error();
    const Tally on_drive = tally(files_under(below / "foo"), v1, v2, true);
    EXPECT_EQ(on_drive.of_build_2, v2.size()) << on_drive.of_build_1 << " files of build 1 on the drive";
    EXPECT_EQ(on_drive.others.size(), 0u) << "first of them: " << on_drive.others.front();
  }
}

}  // namespace
}  // namespace playvane::client
