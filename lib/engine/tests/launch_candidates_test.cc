/*
 * Checks which files under a game folder are offered as ways to start it, the order they are shown
 * in, and the folder walk beneath that search. find_launch_candidates returns paths relative to
 * the root it is given. The tests sort those paths with launch_candidate_order before comparing,
 * so that the walk's own order does not matter. The walk_dir tests count the root as depth zero.
 * They also check that the walk never holds more folder descriptors open than it is allowed.
 */
#include "playvane/engine/launch_candidates.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "dir_walk.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::engine {
namespace {

namespace fs = std::filesystem;
using playvane::testing::TempDir;

// Adds the execute bits and keeps the existing read and write bits, so the file becomes a
// candidate by mode alone whatever its name.
void make_executable(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
}

// Takes a copy and sorts it with the order under test, so expected lists are written in the order
// the user would see them.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end(), launch_candidate_order);
  return v;
}

// Depth counts from the root: tools is 1, tools/a is 2 and tools/a/found.sh is 3, so four.sh at
// depth 4 and deep.sh at depth 5 are left out. README and assets.pak have no launch extension and
// are not executable.
TEST(LaunchCandidatesTest, FindsLaunchFilesDownToThreeLevels) {
  TempDir dir;
  dir.write("run.sh", "#!/bin/sh\n");
  dir.write("data/game.x86_64", "elf");
  dir.write("tools/a/b/c/deep.sh", "too deep");
  dir.write("tools/a/found.sh", "three levels");
  dir.write("tools/a/b/four.sh", "four levels");
  const auto readme = dir.write("README", "text");
  dir.write("data/assets.pak", "data");
  // The launcher's copy of an update on its way in: never the game's to start.
  dir.write(".playvane-staging/run.sh", "#!/bin/sh\n");

  // Shallow first, so run.sh (depth 1) comes before the two depth-2 and depth-3 paths.
  EXPECT_EQ(sorted(find_launch_candidates(dir.path())),
            (std::vector<std::string>{"run.sh", "data/game.x86_64", "tools/a/found.sh"}));

  make_executable(readme);
  // Once README is executable it joins and sorts first, because 'R' (0x52) is below 'r' (0x72).
  EXPECT_EQ(sorted(find_launch_candidates(dir.path())),
            (std::vector<std::string>{"README", "run.sh", "data/game.x86_64", "tools/a/found.sh"}));
}

// Extensions match in any letter case. A name that is only a dot and an extension, such as ".sh",
// has no extension, while "..sh" does. "game." has an empty one. The execute bit makes any name a
// candidate.
TEST(LaunchCandidatesTest, ExtensionAndModeRules) {
  struct Case {
    const char* name;
    bool executable;
    bool candidate;
  } cases[] = {
      {"Game.AppImage", false, true}, {"START.SH", false, true},  {"setup.Exe", false, true},
      {"win.bat", false, true},       {"mac.command", false, true}, {"game.X86_64", false, true},
      {".sh", false, false},          {"game.", false, false},     {"run", false, false},
      {"notes.sh.txt", false, false}, {"notes.txt", true, true},   {"run", true, true},
      {".sh", true, true},            {"..sh", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.write(c.name, "x");
    if (c.executable) make_executable(file);
    const auto found = find_launch_candidates(dir.path());
    EXPECT_EQ(found, c.candidate ? std::vector<std::string>{c.name} : std::vector<std::string>{});
  }
}

// A link to an executable file is not taken, and a link to a folder is not entered. This includes
// bin-again, which leads back inside the root, so bin/game.sh is reported once. The dangling link
// is skipped without failing the search.
TEST(LaunchCandidatesTest, LinksAreNeitherTakenNorEntered) {
  TempDir dir;
  TempDir outside;
  const auto target = outside.write("real.sh", "#!/bin/sh\n");
  make_executable(target);
  outside.write("folder/inside.sh", "x");
  fs::create_symlink(target, dir / "start.sh");
  fs::create_symlink(outside / "folder", dir / "linked");
  fs::create_symlink(dir / "missing", dir / "dangling.sh");
  dir.write("bin/game.sh", "x");
  fs::create_symlink(dir / "bin", dir / "bin-again");

  EXPECT_EQ(find_launch_candidates(dir.path()), std::vector<std::string>{"bin/game.sh"});
}

// A FIFO and a socket named *.sh are skipped. A folder that cannot be opened is skipped, and the
// walk goes on to the folders after it.
TEST(LaunchCandidatesTest, UnreadableAndSpecialEntriesAreSkipped) {
  TempDir dir;
  dir.write("run.sh", "x");
  dir.write("locked/hidden.sh", "x");
  dir.write("after/later.sh", "x");
  ASSERT_EQ(::mkfifo((dir / "pipe.sh").c_str(), 0777), 0);
  // A socket is neither a file nor a folder either.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock_path = (dir / "sock.sh").string();
  // sun_path needs room for the path plus a terminating zero. The zero-initialised addr already
  // holds that zero after the copy.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // bind creates the socket file on disk, and it stays there after the descriptor is closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  fs::permissions(dir / "locked", fs::perms::none);
  // The super-user reads the folder all the same; everyone else cannot.
  const bool locked_readable = ::access((dir / "locked").c_str(), R_OK | X_OK) == 0;

  std::vector<std::string> expected = {"run.sh", "after/later.sh"};
  // The expected list depends on the rights the test runs with, not on a fixed answer.
  if (locked_readable) expected.push_back("locked/hidden.sh");
  EXPECT_EQ(sorted(find_launch_candidates(dir.path())), sorted(expected));
}

// Each byte that is not valid UTF-8 becomes U+FFFD, encoded as EF BF BD, in both the folder part
// and the file part of the path.
TEST(LaunchCandidatesTest, NonUtf8NamesAreShownWithReplacementCharacters) {
  TempDir dir;
  dir.write("bin\xff/run\xfe.sh", "x");
  EXPECT_EQ(find_launch_candidates(dir.path()), std::vector<std::string>{"bin\xEF\xBF\xBD/run\xEF\xBF\xBD.sh"});
}

// A root that is itself a candidate file yields one entry with an empty relative path. A plain
// file or a missing root yields an empty list rather than an error.
TEST(LaunchCandidatesTest, RootThatIsAFileOrMissing) {
  TempDir dir;
  const auto file = dir.write("Game.AppImage", "x");
  EXPECT_EQ(find_launch_candidates(file), std::vector<std::string>{""});
  const auto plain = dir.write("readme.txt", "x");
  EXPECT_TRUE(find_launch_candidates(plain).empty());
  EXPECT_TRUE(find_launch_candidates(dir / "missing").empty());
}

// Fewer path components sort first, then bytes are compared. The depth-1 names go Z.sh (0x5A),
// run, run.sh (a prefix sorts before its extension), z.sh, then the name starting 0xC3, which is
// above 'z'. Depth 2 and depth 3 follow.
TEST(LaunchCandidateOrderTest, ShallowFirstThenBytewise) {
  const std::vector<std::string> input = {"bin/x86_64/game", "bin/game.sh", "z.sh", "\xC3\xA9.sh", "run.sh",
                                          "bin/game",        "Z.sh",        "a/b.sh", "run"};
  const std::vector<std::string> expected = {"Z.sh",     "run",         "run.sh", "z.sh",           "\xC3\xA9.sh",
                                             "a/b.sh",   "bin/game",    "bin/game.sh", "bin/x86_64/game"};
  auto shuffled = input;
  for (int round = 0; round < 3; ++round) {
    // Rotating by two each round feeds the sort three different starting orders.
    std::rotate(shuffled.begin(), shuffled.begin() + 2, shuffled.end());
    EXPECT_EQ(sorted(shuffled), expected);
  }
  // Equal paths must not compare less, as std::sort's strict weak ordering requires.
  EXPECT_FALSE(launch_candidate_order("run.sh", "run.sh"));
}

// How many descriptors of this process point into `folder`.
std::size_t descriptors_into(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  // Each entry under /proc/self/fd is a link naming what the descriptor is open on. A prefix match
  // counts the folder and anything beneath it. Unreadable links are skipped, and if the folder
  // cannot be listed the result is 0.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.rfind(folder.string(), 0) == 0) ++n;
  }
  return n;
}

// Builds a chain of 25 nested "d" folders with two files at each level, far deeper than any of the
// max_open values tried.
TEST(DirWalkTest, DeepTreeStaysWithinTheOpenFolderBound) {
  TempDir dir;
  constexpr std::size_t kLevels = 25;
  std::set<std::string> expected = {""};
  fs::path relative;
  for (std::size_t level = 0; level < kLevels; ++level) {
    dir.write((relative / "one").string(), "1");
    dir.write((relative / "two").string(), "2");
    expected.insert((relative / "one").string());
    expected.insert((relative / "two").string());
    relative /= "d";
    dir.mkdir(relative.string());
    expected.insert(relative.string());
  }

  for (std::size_t max_open : {1, 3, 10}) {
    SCOPED_TRACE(max_open);
    std::set<std::string> seen;
    std::vector<std::string> order;
    std::size_t most_open = 0;
    walk_dir(dir.path(), WalkOptions{.max_depth = 100, .max_open = max_open}, [&](const WalkEntry& e) {
      EXPECT_TRUE(seen.insert(e.relative.string()).second) << "twice: " << e.relative;
      order.push_back(e.relative.string());
      // Sampled inside the callback, where the walk's descriptors are open, so a walk that
      // exceeded the bound would be seen.
      most_open = std::max(most_open, descriptors_into(dir.path()));
    });
    EXPECT_EQ(seen, expected);
    EXPECT_LE(most_open, max_open);
    // Depth first: each entry's folder is the entry before it or one of that entry's folders.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      const std::string parent = fs::path(order[i + 1]).parent_path().string();
      // An empty parent means the entry sits directly in the root, which may follow anything.
      const bool ancestor_or_self =
          parent.empty() || order[i] == parent || order[i].rfind(parent + "/", 0) == 0;
      EXPECT_TRUE(ancestor_or_self) << order[i + 1] << " follows " << order[i];
    }
  }
}

// With max_depth 2 the walk reports the root at depth 0 and goes as far as a/b. It does not go
// past a/b, so a/b/c and a/b/c/d never appear.
TEST(DirWalkTest, DepthLimitCountsTheRootAsZero) {
  TempDir dir;
  dir.write("a/b/c/d", "x");
  std::vector<std::pair<std::string, std::size_t>> seen;
  walk_dir(dir.path(), WalkOptions{.max_depth = 2}, [&](const WalkEntry& e) {
    seen.emplace_back(e.relative.string(), e.depth);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"", 0}, {"a", 1}, {"a/b", 2}}));
}

}  // namespace
}  // namespace playvane::engine
