#include "playvane/engine/updater/install_kind.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "playvane/engine/updater/install.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::engine::updater {
namespace {

namespace fs = std::filesystem;
using playvane::testing::TempDir;

// A program at <root>/usr/bin/playvane, /bin linking to usr/bin as on a merged-/usr system, a
// folder /usr/share/playvane, and an empty package database at <root>/info.
class InstallKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.write("usr/bin/playvane", "program");
    dir_.write("usr/bin/playvane-old", "old program");
    dir_.mkdir("usr/share/playvane");
    fs::create_directory_symlink("usr/bin", dir_ / "bin");
    info_ = dir_.mkdir("info");
  }
  std::string root() const { return dir_.path().string(); }

  TempDir dir_;
  fs::path program_, info_;
};

TEST_F(InstallKindTest, DebWhenAnInstalledPackageListsTheProgram) {
  const struct {
    const char* list_file;
    std::string lines;
    const char* kind;
  } cases[] = {
      {"playvane.list", "/.\n" + root() + "/usr\n" + root() + "/usr/bin\n" + root() + "/usr/bin/playvane\n", "deb"},
      {"playvane:amd64.list", root() + "/usr/bin/playvane", "deb"},  // no newline at the end
      {"launcher-suite.list", "/usr/lib/x\n" + root() + "/usr/bin/playvane\n", "deb"},
      // The list says /bin/playvane; the program runs as /usr/bin/playvane: the same file.
      {"playvane.list", root() + "/bin/playvane\n", "deb"},
      // Paths that look alike but are other files, or not the program's file at all.
      {"playvane.list", root() + "/usr/bin/playvane-old\n" + root() + "/usr/share/playvane\n" + root() + "/usr/bin\n", ""},
      {"playvane.list", root() + "/usr/bin/playvane/\n" + root() + "/usr/bin/playvane \n/usr/bin/playvane\n", ""},
      {"playvane.md5sums", root() + "/usr/bin/playvane\n", ""},  // not a file list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list_file) + ": " + c.lines);
    fs::remove_all(info_);
    dir_.write("info/" + std::string(c.list_file), c.lines);
    dir_.write("info/coreutils.list", "/.\n/bin\n/bin/ls\n");
    EXPECT_EQ(package_kind_of(program_, info_), c.kind);
  }
}

TEST_F(InstallKindTest, ThroughALinkToTheProgramAndWithoutADatabase) {
  dir_.write("info/playvane.list", root() + "/usr/bin/playvane\n");
  const auto link = dir_ / "playvane-link";
  fs::create_symlink(program_, link);
  EXPECT_EQ(package_kind_of(link, info_), "deb");
  EXPECT_EQ(package_kind_of(program_, dir_ / "no-database"), "");
  EXPECT_EQ(package_kind_of(dir_ / "usr/bin/missing", info_), "");
}

// The running test program: a plain file, until a package lists it.
TEST_F(InstallKindTest, TheRunningProgram) {
  ::unsetenv("APPIMAGE");
  const auto self = running_executable();
  ASSERT_TRUE(self.ok()) << self.error().text();
  EXPECT_EQ(running_package_kind(info_), "");
  dir_.write("info/updater-tests.list", self->string() + "\n");
  EXPECT_EQ(running_package_kind(info_), "deb");
}

}  // namespace
}  // namespace playvane::engine::updater
