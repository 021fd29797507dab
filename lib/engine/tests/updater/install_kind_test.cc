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
// folder /usr/share/playvane, and a package database at <root>/dpkg that dpkg-query reads: a
// status file naming the installed packages and their file lists in info/, laid out as dpkg
// lays out its own (info/format 1: a Multi-Arch: same package's list is <package>:<arch>.list).
class InstallKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.write("usr/bin/playvane", "program");
    dir_.write("usr/bin/playvane-old", "old program");
    dir_.mkdir("usr/share/playvane");
    fs::create_directory_symlink("usr/bin", dir_ / "bin");
    empty_database();
  }
  std::string root() const { return dir_.path().string(); }

  void empty_database() {
    fs::remove_all(admin_dir());
    dir_.write("dpkg/status", "");
    dir_.write("dpkg/info/format", "1\n");
    status_.clear();
  }
  // An installed package: its record in the status file and, under `list_file`, its file list.
  void install(const std::string& package, const std::string& list_file, const std::string& lines,
               bool multi_arch_same = false) {
    status_ += "Package: " + package + "\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
               "Maintainer: Test <test@example.com>\nArchitecture: amd64\n" +
               (multi_arch_same ? "Multi-Arch: same\n" : "") + "Version: 1.0\nDescription: test package\n\n";
    dir_.write("dpkg/status", status_);
    dir_.write("dpkg/info/" + list_file, lines);
  }
  fs::path admin_dir() const { return dir_ / "dpkg"; }

  TempDir dir_;
  fs::path program_;
  std::string status_;
};

TEST_F(InstallKindTest, DebWhenAnInstalledPackageListsTheProgram) {
  const struct {
    const char* package;
    const char* list_file;
    bool multi_arch_same;
    std::string lines;
    const char* kind;
  } cases[] = {
      {"playvane", "playvane.list", false,
       "/.\n" + root() + "/usr\n" + root() + "/usr/bin\n" + root() + "/usr/bin/playvane\n", "deb"},
      {"playvane", "playvane:amd64.list", true, root() + "/usr/bin/playvane\n", "deb"},
      {"launcher-suite", "launcher-suite.list", false, "/usr/lib/x\n" + root() + "/usr/bin/playvane\n", "deb"},
      // The list says /bin/playvane; the program runs as /usr/bin/playvane: the same file.
      {"playvane", "playvane.list", false, root() + "/bin/playvane\n", "deb"},
      // Paths that look alike but are other files, or not the program's file at all.
      {"playvane", "playvane.list", false,
       root() + "/usr/bin/playvane-old\n" + root() + "/usr/share/playvane\n" + root() + "/usr/bin\n", ""},
      {"playvane", "playvane.list", false,
       root() + "/usr/bin/playvane \n" + root() + "/usr/bin/playvane.real\n/usr/bin/playvane\n", ""},
      // Not a file list: the installed package has none.
      {"playvane", "playvane.md5sums", false, root() + "/usr/bin/playvane\n", ""},
      // A package that is not installed owns nothing, whatever list it left.
      {"coreutils", "playvane.list", false, root() + "/usr/bin/playvane\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.package) + ", " + c.list_file + ": " + c.lines);
    empty_database();
    install("coreutils", "coreutils.list", "/.\n/bin\n/bin/ls\n");
    if (std::string(c.package) != "coreutils") install(c.package, c.list_file, c.lines, c.multi_arch_same);
    else dir_.write("dpkg/info/" + std::string(c.list_file), c.lines);
    EXPECT_EQ(package_kind_of(program_, admin_dir()), c.kind);
  }
}

// The program's name is a glob to dpkg-query: its brackets, stars and question marks must match
// only themselves.
TEST_F(InstallKindTest, AProgramNameWithGlobCharacters) {
  for (const std::string name : {"game[1]", "game*", "game?", "game\\x"}) {
    SCOPED_TRACE(name);
    const fs::path program = dir_.write("opt/" + name, "program");
    dir_.write("opt/game1", "another program");
    empty_database();
    install("game", "game.list", root() + "/opt/" + name + "\n");
    EXPECT_EQ(package_kind_of(program, admin_dir()), "deb");
    empty_database();
    install("game", "game.list", root() + "/opt/game1\n");
    EXPECT_EQ(package_kind_of(program, admin_dir()), "");
  }
}

TEST_F(InstallKindTest, ThroughALinkToTheProgramAndWithoutADatabase) {
  install("playvane", "playvane.list", root() + "/usr/bin/playvane\n");
  const auto link = dir_ / "playvane-link";
  fs::create_symlink(program_, link);
  EXPECT_EQ(package_kind_of(link, admin_dir()), "deb");
  EXPECT_EQ(package_kind_of(program_, dir_ / "no-database"), "");
  EXPECT_EQ(package_kind_of(dir_ / "usr/bin/missing", admin_dir()), "");
}

// The system's own database: dpkg-query is dpkg's, and on a merged-/usr system coreutils lists
// /bin/ls, which runs as /usr/bin/ls.
TEST_F(InstallKindTest, TheSystemsDatabase) {
  EXPECT_EQ(package_kind_of("/usr/bin/dpkg-query"), "deb");
  if (fs::is_symlink("/bin")) EXPECT_EQ(package_kind_of("/usr/bin/ls"), "deb");
  EXPECT_EQ(package_kind_of(program_), "");
}

// The running test program: a plain file, until a package lists it.
TEST_F(InstallKindTest, TheRunningProgram) {
  ::unsetenv("APPIMAGE");
  const auto self = running_executable();
  ASSERT_TRUE(self.ok()) << self.error().text();
  EXPECT_EQ(running_package_kind(admin_dir()), "");
  install("updater-tests", "updater-tests.list", self->string() + "\n");
  EXPECT_EQ(running_package_kind(admin_dir()), "deb");
}

}  // namespace
}  // namespace playvane::engine::updater
