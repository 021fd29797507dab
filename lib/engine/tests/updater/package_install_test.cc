/*
 * Tests install_package and the engine path that installs a pending launcher update with it.
 * install_package writes the package bytes to a file in a new folder under TMPDIR. It runs the
 * command with that file's path as the last argument and turns failures into text from the tool's
 * exit status and output. The commands here are scripts of the test's own that record what they
 * got and end as each case asks. Each test then checks the arguments, the file's bytes, the
 * folder's mode, the error text, and that TMPDIR holds nothing afterwards.
 */
#include "playvane/engine/updater/package_install.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playvane/engine/launcher_update.h"
#include "playvane/engine/updater/updater.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::engine::updater {
namespace {

namespace fs = std::filesystem;
using playvane::testing::read_bytes;
using playvane::testing::TempDir;
using test::ScopedEnv;

// Copies the characters as they are, NUL and high bytes included.
std::vector<std::uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A package tool of the test's own: it writes its arguments, a copy of the package file (its last
// argument), that file's folder and the folder's mode into `out`, then runs `ending`. TMPDIR points
// at a folder of the test's, so that whatever the install leaves behind shows there.
class PackageInstallTest : public ::testing::Test {
 protected:
  // tmpdir_ and out_ are made inside dir_, and env_ points TMPDIR at tmpdir_, so dir_ must come
  // first among the members.
  PackageInstallTest() : tmpdir_(dir_.mkdir("tmp")), out_(dir_.mkdir("out")), env_("TMPDIR", tmpdir_.c_str()) {}

  std::vector<std::string> tool(const std::string& ending) {
    // The script prints each argument on its own line and uses eval to take the last argument, the
    // package path. It copies that file, records its folder and the folder's octal mode, then runs
    // `ending`, whose exit status is the tool's.
    const auto script = dir_.write("tool", "#!/bin/sh\nout=" + playvane::testing::shell_quote(out_.string()) + R"sh(
for a in "$@"; do printf '%s\n' "$a"; done > "$out/args"
eval "package=\${$#}"
cp "$package" "$out/package"
dirname "$package" > "$out/folder"
stat -c %a "$(dirname "$package")" > "$out/folder-mode"
)sh" + ending + "\n");
    // Without the execute bit the command could not be started at all.
    fs::permissions(script, fs::perms::owner_all);
    // install_package adds the package path after these, so args must read install, -y, then the
    // path.
    return {script.string(), "install", "-y"};
  }
  std::string out(const std::string& name) { return read_bytes(out_ / name); }
  bool tmpdir_empty() const { return fs::is_empty(tmpdir_); }

  TempDir dir_;
  fs::path tmpdir_, out_;
  ScopedEnv env_;
};

TEST_F(PackageInstallTest, TheToolGetsThePackageInAPrivateFolderThatIsRemovedAfter) {
  // 24 bytes given outright, so the NUL and the 0xff byte are kept; the copy must match byte for
  // byte.
  const auto package = as_bytes(std::string("!<arch>\ndebian-binary\0\x01\xff", 24));
  auto ok = install_package(package, tool("exit 0"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();

  EXPECT_EQ(out("package"), std::string(package.begin(), package.end()));
  // Drops the newline that dirname printed.
  const std::string folder = out("folder").substr(0, out("folder").size() - 1);
  EXPECT_EQ(out("args"), "install\n-y\n" + folder + "/playvane-update.deb\n");
  EXPECT_EQ(fs::path(folder).parent_path(), tmpdir_);
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("playvane-update-")) << folder;
  EXPECT_EQ(out("folder-mode"), "700\n");
  EXPECT_TRUE(tmpdir_empty());

  EXPECT_EQ(UpdaterOptions{}.package_command,
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "-y"}));
}

TEST_F(PackageInstallTest, FailuresSayWhy) {
  // The expected texts show what is reported. A dismissed dialog is reported as such, and a
  // refusal keeps the tool's first error line. Of several output lines the "E:" one is kept,
  // output is trimmed, a bare status or a signal is named, and stdout is used when stderr is
  // empty.
  const struct {
    const char* ending;
    const char* error;
  } cases[] = {
      {"echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "the password dialog was dismissed"},
      {"printf 'Error executing command as another user: Not authorized\\n\\nThis incident has been reported.\\n' >&2; "
       "exit 127",
       "administrator rights weren't granted: Error executing command as another user: Not authorized"},
      {"echo 'Reading package lists...'; echo 'E: Unable to correct problems, you have held broken packages.' >&2; "
       "echo 'N: see the log'; exit 100",
       "the package tool exited with status 100: E: Unable to correct problems, you have held broken packages."},
      {"echo '  dpkg was interrupted  '; exit 1", "the package tool exited with status 1: dpkg was interrupted"},
      {"exit 3", "the package tool exited with status 3"},
      {"kill -9 $$", "the package tool was stopped by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    auto r = install_package(as_bytes("package"), tool(c.ending));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    // Even when the tool fails, it received the whole file, and the folder is removed afterwards.
    EXPECT_EQ(out("package"), "package");
    EXPECT_TRUE(tmpdir_empty());
  }

  // A program that cannot be started gives the system's reason, and the folder made for the
  // package is still removed.
  auto missing = install_package(as_bytes("package"), {(dir_ / "no-pkexec").string(), "/usr/bin/apt-get"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "can't start " + (dir_ / "no-pkexec").string() + ": No such file or directory");
  EXPECT_TRUE(tmpdir_empty());
}

// The restart command with a downloaded package: the package tool installs it, then the program
// restarts; when the tool fails the update stays for another try.
struct RestartRequested {};
class RestartingApp : public test::RecordingApp {
 public:
  using RecordingApp::RecordingApp;
  // Throwing instead of replacing the process lets the test see the restart, and it keeps the
  // noreturn promise.
  [[noreturn]] void restart() override { throw RestartRequested{}; }
};

class PendingPackageTest : public test::EngineTest {
 protected:
  // An engine whose pending update is a deb package with known bytes, set under
  // pending_update_lock as the engine reads it.
  std::shared_ptr<Engine> engine_with(std::vector<std::string> command) {
    app = std::make_shared<RestartingApp>(data_dir());
    EngineOptions o = quiet_options();
    o.launcher_updater.package_command = std::move(command);
    auto e = make_engine(std::move(o));
    auto pending = std::make_shared<PendingLauncherUpdate>();
    pending->update.version_text = "0.2.0";
    pending->update.package_kind = "deb";
    pending->bytes = as_bytes("the 0.2.0 package");
    std::lock_guard lock(e->pending_update_lock);
    e->pending_launcher_update = std::move(pending);
    return e;
  }
  static bool pending(Engine& e) {
    std::lock_guard lock(e.pending_update_lock);
    return e.pending_launcher_update != nullptr;
  }
  std::vector<std::string> tool(int status) {
    // Copies its last argument, the package path, to tmp/got, then exits with `status`.
    const auto script = tmp.write("tool", "#!/bin/sh\neval \"p=\\${$#}\"\ncp \"$p\" " +
                                              playvane::testing::shell_quote((tmp / "got").string()) +
                                              "\nexit " + std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return {script.string()};
  }
};

TEST_F(PendingPackageTest, ADismissedDialogKeepsTheUpdate) {
  // Status 126 alone, with no message, is read as a dismissed dialog; the update stays pending for
  // another try.
  auto e = engine_with(tool(126));
  auto r = install_pending_launcher_update(*e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Couldn't install the update: the password dialog was dismissed");
  EXPECT_TRUE(pending(*e));
}

TEST_F(PendingPackageTest, AnInstalledPackageRestartsTheProgram) {
  auto e = engine_with(tool(0));
  // The pending update is already cleared when restart is called, and the tool got its exact
  // bytes.
  EXPECT_THROW((void)install_pending_launcher_update(*e), RestartRequested);
  EXPECT_EQ(read_bytes(tmp / "got"), "the 0.2.0 package");
  EXPECT_FALSE(pending(*e));
}

}  // namespace
}  // namespace playvane::engine::updater
