// Reading a folder into the files of a game, as fake-service does at start.
#include "playvane/testing/game_builder.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "playvane/testing/temp_dir.h"

namespace playvane::testing {
namespace {

// A file is executable when any of its three execute bits is set, the same rule the content core
// applies when it chunks a file for publishing.
TEST(ReadFolder, AnyExecuteBitMakesAFileExecutable) {
  TempDir t;
  const struct {
    const char* name;
    mode_t mode;
    bool executable;
  } cases[] = {
      {"owner", 0750, true}, {"others-only", 0701, true}, {"group-only", 0610, true},
      {"plain", 0644, false}, {"read-only", 0400, false},
  };
  for (const auto& c : cases) {
    const auto file = t.write(std::string("bin/") + c.name, c.name);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0) << c.name;
  }

  const auto files = read_folder(t.path());
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), std::size(cases));
  for (const auto& c : cases) {
    const auto it = std::find_if(files->begin(), files->end(),
                                 [&](const FileSpec& f) { return f.path == std::string("bin/") + c.name; });
    ASSERT_NE(it, files->end()) << c.name;
    EXPECT_EQ(it->bytes, c.name);
    EXPECT_EQ(it->executable, c.executable) << c.name << " " << std::oct << c.mode;
  }
}

TEST(ReadFolder, KeepsRegularFilesInPathOrderAndSkipsLinks) {
  TempDir t;
  t.write("b.txt", "b");
  t.write("a/z.bin", random_bytes(5000, 3));
  t.write("a/c.txt", "");
  std::filesystem::create_symlink(t.path() / "b.txt", t.path() / "link");

  const auto files = read_folder(t.path());
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].path, "a/c.txt");
  EXPECT_EQ((*files)[0].bytes, "");
  EXPECT_EQ((*files)[1].path, "a/z.bin");
  EXPECT_EQ((*files)[1].bytes, random_bytes(5000, 3));
  EXPECT_EQ((*files)[2].path, "b.txt");
}

TEST(ReadFolder, AMissingFolderGivesNone) {
  TempDir t;
  EXPECT_FALSE(read_folder(t.path() / "nowhere").has_value());
}

}  // namespace
}  // namespace playvane::testing
