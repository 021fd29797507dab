#include "playvane/client/apply_staged.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "installer_fixture.h"

namespace playvane::client {
namespace {

using fixture::read_bytes;
using fixture::TempDir;
using fixture::TestFile;
using fixture::write_bytes;

// Every file under a folder with its bytes and mode, and every link with where it leads (never
// followed), for comparing end states.
std::map<std::string, std::pair<std::string, mode_t>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::string, mode_t>> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).native();
    if (e.is_symlink()) {
      out[rel] = {"<link to " + fs::read_symlink(e.path()).native() + ">", mode_t{0}};
    } else {
      out[rel] = e.is_regular_file() ? std::make_pair(read_bytes(e.path()), fixture::mode_of(e.path()))
                                     : std::make_pair(std::string("<folder>"), mode_t{0});
    }
  }
  return out;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

const std::vector<TestFile> kV1 = {
    {"a.txt", "A1"}, {"keep.txt", "K"}, {"sub/dir/old.txt", "O"}, {"tool", "T"}};
const std::vector<TestFile> kV2 = {
    {"a.txt", "A2 longer"}, {"keep.txt", "K"}, {"tool", "T", true}, {"new/b.txt", "B"}, {"new/c.txt", "C"}};

class ApplyStagedTest : public ::testing::Test {
 protected:
  ApplyStagedTest() : old_umask_(::umask(022)) {}
  ~ApplyStagedTest() override { ::umask(old_umask_); }

  // Stages the update from v1 (when installed) to v2 under root, as download_and_stage leaves it.
  GameDirs stage(const fs::path& root, bool installed) { return stage(root, installed ? &kV1 : nullptr, kV2); }

  GameDirs stage(const fs::path& root, const std::vector<TestFile>* from, const std::vector<TestFile>& to) {
    return fixture::stage_update(root, "foo", from, to);
  }

  void expect_v2_installed(const GameDirs& dirs) {
    auto want = snapshot(dirs.install_dir);
    EXPECT_EQ(want.size(), 6u);  // 5 files and the folder "new" (the pruned "sub" is gone)
    for (const auto& f : kV2) {
      EXPECT_EQ(read_bytes(dirs.install_dir / f.path), f.content) << f.path;
      EXPECT_EQ(fixture::mode_of(dirs.install_dir / f.path), f.executable ? 0755u : 0644u) << f.path;
    }
    EXPECT_FALSE(fs::exists(dirs.install_dir / "sub"));
    EXPECT_EQ(read_bytes(dirs.state_dir / "manifest.json"),
              core::manifest_to_json(fixture::manifest_for("foo", "2", kV2)));
    EXPECT_FALSE(fs::exists(dirs.download_dir));
  }

  TempDir tmp_;
  mode_t old_umask_;
};

TEST_F(ApplyStagedTest, AnUpdateRemovesMovesAndReflagsThenRecordsTheManifest) {
  const GameDirs dirs = stage(tmp_.path(), true);
  auto applied = apply_staged(dirs);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(*applied, "2");
  expect_v2_installed(dirs);

  auto again = apply_staged(dirs);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST_F(ApplyStagedTest, AFirstInstallMovesTheWholeStagingFolder) {
  const GameDirs dirs = stage(tmp_.path(), false);
  const auto staging_inode = fs::status(dirs.download_dir / "staging").type();
  ASSERT_EQ(staging_inode, fs::file_type::directory);
  auto applied = apply_staged(dirs);
  ASSERT_TRUE(applied) << applied.error().text();
  for (const auto& f : kV2) EXPECT_EQ(read_bytes(dirs.install_dir / f.path), f.content);
  EXPECT_EQ(fixture::mode_of(dirs.install_dir / "tool"), 0755u);
  EXPECT_FALSE(fs::exists(dirs.download_dir));
}

// On one drive every staged file is renamed into place, never copied: the installed file is the
// staged one (its inode), in an update and in a first install alike.
TEST_F(ApplyStagedTest, OnOneDriveEachFileIsRenamedNotCopied) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "an update" : "a first install");
    TempDir tmp;
    const GameDirs dirs = stage(tmp.path(), installed);
    const StagedUpdate update = **read_staged(dirs.download_dir);
    std::map<std::string, ino_t> staged;
    for (const auto& p : update.build) {
      staged[p] = inode_of(join_manifest_path(dirs.download_dir / "staging", p));
    }
    ASSERT_TRUE(apply_staged(dirs));
    for (const auto& [p, inode] : staged) EXPECT_EQ(inode_of(join_manifest_path(dirs.install_dir, p)), inode) << p;
  }
}

TEST_F(ApplyStagedTest, AFolderInTheWayOfAStagedFileIsReplaced) {
  const GameDirs dirs = stage(tmp_.path(), true);
  write_bytes(dirs.install_dir / "new/b.txt/junk/deep", "in the way");
  ASSERT_TRUE(apply_staged(dirs));
  EXPECT_EQ(read_bytes(dirs.install_dir / "new/b.txt"), "B");
}

TEST_F(ApplyStagedTest, RunningAgainAfterAStopHalfWayGivesTheSameEndState) {
  // Stop points: after the removals, after one move, after all moves, after manifest.json.
  for (int stop = 0; stop < 4; ++stop) {
    TempDir tmp;
    const GameDirs dirs = stage(tmp.path(), true);
    auto staged = **read_staged(dirs.download_dir);
    for (const auto& p : staged.remove) ASSERT_TRUE(remove_path(join_manifest_path(dirs.install_dir, p)));
    const std::size_t moves = stop == 0 ? 0 : stop == 1 ? 1 : staged.build.size();
    for (std::size_t i = 0; i < moves; ++i) {
      const fs::path dst = join_manifest_path(dirs.install_dir, staged.build[i]);
      fs::create_directories(dst.parent_path());
      fs::rename(join_manifest_path(dirs.download_dir / "staging", staged.build[i]), dst);
    }
    if (stop == 3) {
      ASSERT_TRUE(write_installed_manifest(dirs.state_dir, staged.manifest));
    }

    auto applied = apply_staged(dirs);
    ASSERT_TRUE(applied) << stop << ": " << applied.error().text();
    EXPECT_EQ(*applied, "2");
    expect_v2_installed(dirs);
  }
}

// A file that gives way to a folder of the same name, and the reverse. An apply stopped after
// it wrote manifest.json (staged.json still there) runs again over the new build: it must neither
// delete the new folder as if it were the old file nor fail on a path below the new file.
TEST_F(ApplyStagedTest, RepeatingAnApplyThatSwappedAFileAndAFolderKeepsTheNewBuild) {
  struct Case {
    std::vector<TestFile> from, to;
  };
  const Case cases[] = {
      {{{"a", "old file"}, {"k", "K"}}, {{"a/b", "new file below"}, {"k", "K"}}},
      {{{"x/y", "old file below"}, {"k", "K"}}, {{"x", "new file"}, {"k", "K"}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const GameDirs dirs = stage(tmp.path(), &c.from, c.to);
    const std::string staged_text = read_bytes(dirs.download_dir / "staged.json");
    auto first = apply_staged(dirs);
    ASSERT_TRUE(first) << first.error().text();
    const auto installed = snapshot(dirs.install_dir);
    for (const auto& f : c.to) EXPECT_EQ(read_bytes(dirs.install_dir / f.path), f.content) << f.path;

    write_bytes(dirs.download_dir / "staged.json", staged_text);
    auto again = apply_staged(dirs);
    ASSERT_TRUE(again) << c.to[0].path << ": " << again.error().text();
    EXPECT_EQ(snapshot(dirs.install_dir), installed) << c.to[0].path;
    EXPECT_FALSE(fs::exists(dirs.download_dir));
  }
}

TEST_F(ApplyStagedTest, AStagedFileWithUnsafePathsIsRefusedBeforeAnythingChanges) {
  const GameDirs dirs = stage(tmp_.path(), true);
  write_bytes(tmp_ / "games/precious.txt", "not the game's");
  auto staged = **read_staged(dirs.download_dir);
  const std::vector<std::vector<std::string> StagedUpdate::*> lists = {&StagedUpdate::remove, &StagedUpdate::build,
                                                                      &StagedUpdate::chmod};
  for (auto list : lists) {
    StagedUpdate bad = staged;
    (bad.*list).push_back("../precious.txt");
    ASSERT_TRUE(write_staged(dirs.download_dir, bad));
    const auto before = snapshot(tmp_.path());
    auto applied = apply_staged(dirs);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(), "integrity check failed: unsafe path \"../precious.txt\" in staged.json");
    EXPECT_EQ(snapshot(tmp_.path()), before);
  }
}

TEST_F(ApplyStagedTest, AChmodPathOutsideTheManifestIsLeftAlone) {
  const GameDirs dirs = stage(tmp_.path(), true);
  auto staged = **read_staged(dirs.download_dir);
  staged.chmod.push_back("keep.txt.unknown");
  ASSERT_TRUE(write_staged(dirs.download_dir, staged));
  auto applied = apply_staged(dirs);
  ASSERT_TRUE(applied) << applied.error().text();
  expect_v2_installed(dirs);
}

TEST_F(ApplyStagedTest, ABrokenStagedFileIsAJsonErrorAndChangesNothing) {
  const GameDirs dirs = stage(tmp_.path(), true);
  write_bytes(dirs.download_dir / "staged.json", "{\"manifest\":");
  const auto before = snapshot(tmp_.path());
  auto applied = apply_staged(dirs);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ClientError::Kind::Json);
  EXPECT_EQ(snapshot(tmp_.path()), before);
}


// The player moved a folder of the game elsewhere (their saves, into a folder they keep in sync)
// and left a link in its place, on the library's drive. An update that would change, remove or
// re-flag a file below that link stops before its first change, naming the link: before_changes
// never runs, and nothing in the library (the game's files, the link, the staged update) nor in
// the folder the link leads to changes. A link at a listed path is no refusal: it is replaced or
// removed as a link, or left alone by a re-flag, and the folder it leads to stays as it was.
TEST_F(ApplyStagedTest, ALinkOnTheWayStopsTheApplyBeforeItsFirstChange) {
  struct Case {
    const char* name;
    std::vector<TestFile> from, to;
    const char* moved;  // a path of `from`, moved out of the game and replaced by a link to it
    bool refused;
  };
  const Case cases[] = {
      {"the saves and another file change, a file goes",
       {{"a.bin", "A1"}, {"saves/default.sav", "S1"}, {"settings.ini", "I"}},
       {{"a.bin", "A2"}, {"saves/default.sav", "S2"}},
       "saves",
       true},
      {"a save is only removed",
       {{"a.bin", "A1"}, {"a.old", "O"}, {"saves/old.sav", "S"}},
       {{"a.bin", "A2"}},
       "saves",
       true},
      {"a file is only re-flagged", {{"bin/run", "R"}, {"k", "K"}}, {{"bin/run", "R", true}, {"k", "K"}}, "bin", true},
      {"the replaced file is the link", {{"a.bin", "A1"}, {"cfg.ini", "C1"}}, {{"a.bin", "A2"}, {"cfg.ini", "C2"}},
       "cfg.ini", false},
      {"the removed file is the link", {{"a.bin", "A1"}, {"old.txt", "O"}}, {{"a.bin", "A2"}}, "old.txt", false},
      {"the re-flagged file is the link", {{"bin/run", "R"}, {"k", "K"}}, {{"bin/run", "R", true}, {"k", "K"}},
       "bin/run", false},
      // Removed first, so the new build's folder of that name is made in the game's folder.
      {"the removed file is the link, and the new build makes it a folder", {{"a.bin", "A1"}, {"saves", "S1"}},
       {{"a.bin", "A2"}, {"saves/default.sav", "S2"}}, "saves", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const GameDirs dirs = stage(tmp / "library", &c.from, c.to);
    const fs::path synced = tmp / "synced";
    fs::create_directories(synced);
    fs::rename(dirs.install_dir / c.moved, synced / fs::path(c.moved).filename());
    fs::create_symlink(synced / fs::path(c.moved).filename(), dirs.install_dir / c.moved);
    const auto library_before = snapshot(tmp / "library");
    const auto synced_before = snapshot(synced);
    bool changes_began = false;

    auto applied = apply_staged(dirs, [&]() -> Status<ClientError> {
      changes_began = true;
      return {};
    });

    EXPECT_EQ(snapshot(synced), synced_before);
    if (!c.refused) {
      ASSERT_TRUE(applied) << applied.error().text();
      for (const auto& f : c.to) EXPECT_EQ(read_bytes(dirs.install_dir / f.path), f.content) << f.path;
      continue;
    }
    ASSERT_FALSE(applied) << "applied " << applied->value_or("nothing");
    EXPECT_EQ(applied.error().text(), (dirs.install_dir / c.moved).native() +
                                          " is a link to another folder; put the folder back in its place first");
    EXPECT_FALSE(changes_began);
    EXPECT_EQ(snapshot(tmp / "library"), library_before);
  }
}

// Links planted inside the game folder (or in place of the staging folder) after the apply's check,
// as it begins its changes, never carry its removals, moves or flag changes outside: the steps
// themselves never follow a link on the way, and refuse it; a link at a removed path goes itself, a
// link at a re-flagged path is left alone.
TEST_F(ApplyStagedTest, LinksInsideTheGameFolderAreNeverFollowed) {
  const std::vector<TestFile> flag_from = {{"bin/run", "R"}, {"k", "K"}};
  const std::vector<TestFile> flag_to = {{"bin/run", "R", true}, {"k", "K"}};
  struct Case {
    const char* name;
    const std::vector<TestFile>* from;
    const std::vector<TestFile>* to;
    // Replaces part of the staged game with links into `outside`.
    std::function<void(const GameDirs&, const fs::path& outside)> plant;
    bool refused;
  };
  const auto link_folder = [](const fs::path& at, const fs::path& target) {
    fs::remove_all(at);
    fs::create_directories(target);
    fs::create_directory_symlink(target, at);
  };
  const Case cases[] = {
      {"moves into a linked folder", &kV1, &kV2,
       [&](const GameDirs& d, const fs::path& out) { link_folder(d.install_dir / "new", out / "new"); }, true},
      {"removal below a linked folder", &kV1, &kV2,
       [&](const GameDirs& d, const fs::path& out) {
         write_bytes(out / "sub/dir/old.txt", "O");
         link_folder(d.install_dir / "sub", out / "sub");
       },
       true},
      {"flag below a linked folder", &flag_from, &flag_to,
       [&](const GameDirs& d, const fs::path& out) {
         write_bytes(out / "bin/run", "R");
         link_folder(d.install_dir / "bin", out / "bin");
       },
       true},
      {"staging is a link", &kV1, &kV2,
       [&](const GameDirs& d, const fs::path& out) {
         fs::rename(d.download_dir / "staging", out / "staging");
         fs::create_directory_symlink(out / "staging", d.download_dir / "staging");
       },
       true},
      {"removed path is a link", &kV1, &kV2,
       [&](const GameDirs& d, const fs::path& out) {
         write_bytes(out / "old.txt", "O");
         fs::remove(d.install_dir / "sub/dir/old.txt");
         fs::create_symlink(out / "old.txt", d.install_dir / "sub/dir/old.txt");
       },
       false},
      {"re-flagged path is a link", &kV1, &kV2,
       [&](const GameDirs& d, const fs::path& out) {
         write_bytes(out / "tool", "T");
         fs::remove(d.install_dir / "tool");
         fs::create_symlink(out / "tool", d.install_dir / "tool");
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const GameDirs dirs = stage(tmp.path(), c.from, *c.to);
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    std::map<std::string, std::pair<std::string, mode_t>> before;
    auto applied = apply_staged(dirs, [&]() -> Status<ClientError> {
      c.plant(dirs, outside);
      for (const auto& e : fs::recursive_directory_iterator(outside)) {
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0644));
      }
      before = snapshot(outside);
      return {};
    });
    if (c.refused) {
      ASSERT_FALSE(applied) << c.name;
      EXPECT_EQ(applied.error().kind, ClientError::Kind::Integrity) << c.name;
      EXPECT_NE(applied.error().text().find("goes through a symbolic link"), std::string::npos)
          << c.name << ": " << applied.error().text();
      EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json")) << c.name;
    } else {
      ASSERT_TRUE(applied) << c.name << ": " << applied.error().text();
    }
    EXPECT_EQ(snapshot(outside), before) << c.name;
  }
}

// Sets the immutable flag of a folder for its lifetime (no entry can be added, removed or renamed
// there, not even by root), and clears it again.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableFolder() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

// The last step deletes the download folder. However it stops there (an error here; a kill does
// the same part-way), the update must either still be staged, so that the next apply finishes
// the clean-up, or the download folder must be gone: never a folder that holds chunks and
// staging files but no staged.json, which nothing would ever remove.
TEST_F(ApplyStagedTest, AStoppedCleanUpIsFinishedByTheNextRun) {
  const GameDirs dirs = stage(tmp_.path(), true);
  write_bytes(dirs.download_dir / "chunks" / std::string(64, 'a'), "a stored chunk");
  {
    ImmutableFolder frozen(dirs.download_dir.parent_path());
    if (!frozen.set()) GTEST_SKIP() << "this file system cannot make a folder immutable";
    auto applied = apply_staged(dirs);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, ClientError::Kind::Io);
    EXPECT_NE(applied.error().text().find(dirs.download_dir.native()), std::string::npos) << applied.error().text();
    EXPECT_TRUE(fs::exists(dirs.download_dir / "staged.json"));
  }
  auto again = apply_staged(dirs);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "2");
  expect_v2_installed(dirs);
  EXPECT_FALSE(fs::exists(discarded_download_dir(dirs)));
}

TEST_F(ApplyStagedTest, AFolderLeftAsideByAKilledCleanUpIsRemovedByTheNextRun) {
  const GameDirs dirs = *game_dirs(tmp_.path(), "foo");
  write_bytes(discarded_download_dir(dirs) / "chunks" / std::string(64, 'a'), "a stored chunk");
  write_bytes(tmp_ / "downloading/other/chunks/x", "another game's");
  auto applied = apply_staged(dirs);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_FALSE(applied->has_value());
  EXPECT_FALSE(fs::exists(discarded_download_dir(dirs)));
  EXPECT_EQ(discarded_download_dir(dirs), tmp_ / "downloading/foo.discarded");
  EXPECT_TRUE(fs::exists(tmp_ / "downloading/other/chunks/x"));
}

TEST_F(ApplyStagedTest, AnIoErrorNamesThePath) {
  const GameDirs dirs = stage(tmp_.path(), true);
  fs::remove(dirs.state_dir / "manifest.json");
  write_bytes(dirs.state_dir / "manifest.json/inside", "a folder where manifest.json goes");
  auto applied = apply_staged(dirs);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "io: " + (dirs.state_dir / "manifest.json").native() + ": Is a directory");
}

}  // namespace
}  // namespace playvane::client
