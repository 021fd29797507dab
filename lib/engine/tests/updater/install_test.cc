#include "playvane/engine/updater/install.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "playvane/testing/temp_dir.h"

namespace playvane::engine::updater {
namespace {

namespace fs = std::filesystem;
using playvane::testing::read_bytes;
using playvane::testing::TempDir;

constexpr uid_t kNobody = 65534;

// Runs the program (as `user` when given) and waits for it, at most a minute; its exit status,
// or -1 when it did not exit normally in time.
int run(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(126);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An installed copy of the 0.1.0 build, a place for its report, and the 0.2.0 build to update to.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    app_dir_ = dir_.mkdir("app");
    out_dir_ = dir_.mkdir("out");
    fs::permissions(out_dir_, fs::perms::all);
    installed_ = app_dir_ / "playvane";
    fs::copy_file(UPDATER_TEST_APP_OLD, installed_);
    fs::permissions(installed_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    old_bytes_ = read_bytes(installed_);
    new_bytes_ = read_bytes(UPDATER_TEST_APP_NEW);
    ASSERT_NE(old_bytes_, new_bytes_);
  }

  std::vector<std::string> command(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {installed_.string(), "--report", report_.string(), "--want", "0.2.0",
                                     "--update-from", UPDATER_TEST_APP_NEW};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) out += " " + args[i];
    return out;
  }

  TempDir dir_;
  fs::path app_dir_, out_dir_, installed_;
  fs::path report_ = dir_ / "out" / "report";
  std::string old_bytes_, new_bytes_;
};

// Waits up to a minute for the file to hold `lines` lines; its text then (or at the deadline).
std::string lines_of(const fs::path& file, std::size_t lines) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const std::string text = fs::exists(file) ? read_bytes(file) : std::string();
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
        std::chrono::steady_clock::now() > deadline)
      return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(InstallTest, TheRunningProgramReplacesItselfAndRestarts) {
  const fs::path process = dir_ / "out" / "process";
  const auto args = command({"a b", "", "--process", process.string()});  // odd arguments come through unchanged
  ::setenv("UPDATER_TEST_MARK", "carried-over", 1);
  const int status = run(args);
  ::unsetenv("UPDATER_TEST_MARK");
  // The old process ends with status 0 once it has started the new one.
  ASSERT_EQ(status, 0) << read_bytes(report_);
  // The old build ran, installed, and the new build came back with the same arguments.
  EXPECT_EQ(lines_of(report_, 2), "0.1.0" + joined(args) + "\n0.2.0" + joined(args) + "\n");
  EXPECT_EQ(read_bytes(installed_), new_bytes_);
  EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(entries(app_dir_), std::vector<std::string>{"playvane"});

  // A new process, not the old one's image over again: a child the old process started (a game)
  // is not the new one's; the new one is no child of the old, has the old one's environment and
  // none of its descriptors.
  std::istringstream lines(lines_of(process, 2));
  std::string version[2], mark[2], fds[2];
  pid_t pid[2] = {}, parent[2] = {};
  for (int i = 0; i < 2; ++i) {
    lines >> version[i] >> pid[i] >> parent[i] >> mark[i];
    std::getline(lines, fds[i]);
  }
  EXPECT_EQ(version[0], "0.1.0");
  EXPECT_EQ(version[1], "0.2.0");
  EXPECT_EQ(parent[0], ::getpid());
  EXPECT_NE(pid[1], pid[0]);
  EXPECT_NE(parent[1], pid[0]);
  EXPECT_EQ(mark[1], "carried-over");
  EXPECT_EQ(fds[1], " fds:");
}

// A folder the program may not write: the install fails with the reason, the old program stays
// and nothing is left behind. Root writes anywhere, so the program runs as nobody.
TEST_F(InstallTest, AFolderThatCannotBeWrittenLeavesTheProgramUntouched) {
  std::optional<uid_t> user;
  if (::geteuid() == 0) user = kNobody;
  else fs::permissions(app_dir_, fs::perms::owner_write, fs::perm_options::remove);
  ASSERT_EQ(run(command(), user), 3) << read_bytes(report_);
  EXPECT_EQ(read_bytes(report_), "0.1.0" + joined(command()) + "\nerror: can't write the new version into " +
                                     app_dir_.string() + ": Permission denied\n");
  EXPECT_EQ(read_bytes(installed_), old_bytes_);
  EXPECT_EQ(entries(app_dir_), std::vector<std::string>{"playvane"});
}

// The write itself fails part-way (as on a full disk): the partial file is removed.
TEST_F(InstallTest, AFailedWriteLeavesNoTemporaryFile) {
  ASSERT_EQ(run(command({"--file-size-limit", "65536"})), 3) << read_bytes(report_);
  const auto report = read_bytes(report_);
  EXPECT_NE(report.find("\nerror: can't write the new version to " + app_dir_.string() + "/.playvane.update-"),
            std::string::npos)
      << report;
  EXPECT_TRUE(report.ends_with(": File too large\n")) << report;
  EXPECT_EQ(read_bytes(installed_), old_bytes_);
  EXPECT_EQ(entries(app_dir_), std::vector<std::string>{"playvane"});
}

TEST_F(InstallTest, ReplacesTheFileBehindASymbolicLink) {
  const auto link = dir_ / "out" / "playvane-link";
  fs::create_symlink(installed_, link);
  const std::string bytes = "#!/bin/sh\nexit 0\n";
  auto ok = install_update(link, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(installed_), bytes);
}

TEST_F(InstallTest, AProgramThatIsNotThereIsAnError) {
  const std::string bytes = "x";
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 1);
  const auto file = dir_.write("a-file", "not a folder");
  auto ok = install_update(file / "playvane", span);
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().text(), "can't find the program at " + (file / "playvane").string() + ": Not a directory");
  EXPECT_EQ(read_bytes(file), "not a folder");
}

TEST(RunningProgramTest, NamesTheTestBinaryAndItsArguments) {
  ::unsetenv("APPIMAGE");
  auto exe = running_executable();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  EXPECT_EQ(exe->filename(), "updater_tests");
  auto args = running_arguments();
  ASSERT_TRUE(args.ok()) << args.error().text();
  ASSERT_FALSE(args->empty());

  ::setenv("APPIMAGE", "/opt/Playvane.AppImage", 1);
  EXPECT_EQ(running_executable().value(), "/opt/Playvane.AppImage");
  ::unsetenv("APPIMAGE");
}

// A /proc file that fails to read is an error, never an exception out of the read: /proc/self/mem
// opens, and its first read (at address 0, never mapped) fails with EIO, as a read of a process
// gone since the open fails with ESRCH.
TEST(RunningProgramTest, AnArgumentsFileThatFailsToReadIsAnError) {
  auto args = running_arguments("/proc/self/mem");
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().text(), "can't read /proc/self/mem: Input/output error");
}

TEST(RestartTest, AProgramThatCannotStartIsAnError) {
  const auto err = restart("/nonexistent/playvane", {"playvane"});
  EXPECT_EQ(err.text(), "can't start /nonexistent/playvane: No such file or directory");
  // Neither a folder nor a file without the execute bit can be started: the old program says so
  // and goes on, rather than ending without a successor.
  TempDir dir;
  EXPECT_EQ(restart(dir.path(), {"playvane"}).text(), "can't start " + dir.path().string() + ": Permission denied");
  const auto file = dir.write("playvane", "#!/bin/sh\n");  // even root may not run a file no one may
  EXPECT_EQ(restart(file, {"playvane"}).text(), "can't start " + file.string() + ": Permission denied");
}

}  // namespace
}  // namespace playvane::engine::updater
