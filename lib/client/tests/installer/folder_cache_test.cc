#include "folder_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "installer_fixture.h"

namespace playvane::client {
namespace {

namespace fs = std::filesystem;
using fixture::open_descriptors;
using fixture::TempDir;

// More folders than the cache keeps: every file still lands in its own folder, whether its folder
// was cached, found in the cache, or opened past the bound, and the descriptors the cache holds
// stay bounded and go with it.
TEST(FolderCache, EveryFileLandsInItsOwnFolderPastTheBound) {
  TempDir tmp;
  const fs::path root = tmp / "staging";
  const std::size_t before = open_descriptors();
  {
    FolderCache folders(root, true);
    for (int round = 0; round < 2; ++round) {
      for (int d = 0; d < 300; ++d) {
        const std::string path = "d" + std::to_string(d) + "/sub/f" + std::to_string(round);
        CachedParent parent;
        ASSERT_EQ(folders.open(path, parent), 0) << path;
        EXPECT_EQ(parent.leaf, "f" + std::to_string(round));
        core::UniqueFd fd(::openat(parent.fd, parent.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid()) << path;
        ASSERT_EQ(::write(fd.get(), path.data(), path.size()), static_cast<ssize_t>(path.size()));
      }
    }
    CachedParent top;
    ASSERT_EQ(folders.open("top.bin", top), 0);
    EXPECT_EQ(top.leaf, "top.bin");
    EXPECT_LT(open_descriptors(), before + 300);
  }
  EXPECT_EQ(open_descriptors(), before);
  for (int d = 0; d < 300; ++d) {
    for (int round = 0; round < 2; ++round) {
      const std::string path = "d" + std::to_string(d) + "/sub/f" + std::to_string(round);
      std::ifstream in(root / path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, path);
    }
  }
}

// A failed walk is never remembered: a link on the way is refused at every call, and a folder
// that is missing without `create` is reported rather than made.
TEST(FolderCache, FailuresAreReportedAtEveryCall) {
  TempDir tmp;
  const fs::path root = tmp / "game";
  fs::create_directories(root / "real");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", root / "data");
  FolderCache folders(root, false);
  struct Case {
    const char* path;
    int err;
  };
  for (const Case& c : {Case{"data/a.bin", ELOOP}, Case{"missing/a.bin", ENOENT}, Case{"real/a.bin", 0}}) {
    for (int call = 0; call < 2; ++call) {
      CachedParent parent;
      EXPECT_EQ(folders.open(c.path, parent), c.err) << c.path << " call " << call;
    }
  }
  EXPECT_FALSE(fs::exists(root / "missing"));
}

}  // namespace
}  // namespace playvane::client
