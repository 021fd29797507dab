// The program's start and restart, without WebDriver: the test app on a private X server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/shell_window.h"

namespace playvane::shell::testing {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProgramStart, RestartRunsTheSameProgramWithTheSameArguments) {
  TempDir home;
  XServer x;
  ASSERT_FALSE(x.display().empty());
  auto env = program_env(x.display(), home.path());
  env.erase("PLAYVANE_AUTOMATION");
  const auto log = home.path() / "starts.log";
  env["PLAYVANE_TEST_START_LOG"] = log.string();

  // The first start restarts itself from its setup step; the second one keeps running.
  ProcessGroup app({{SHELL_TEST_APP, "one", "two words", ""}, env, -1, (home.path() / "stderr.log").string()});
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (lines_of(log).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u);
  const std::string started = std::string(SHELL_TEST_APP) + " one two words  pid=";
  EXPECT_EQ(lines[0], started + std::to_string(app.pid()));
  // A new process of the same program with the same arguments; the first one has ended with
  // status 0 (the new one starts only once it has), so what it started is not the new one's.
  EXPECT_TRUE(lines[1].starts_with(started)) << lines[1];
  EXPECT_NE(lines[1], lines[0]);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(ProgramStart, AFailedSetupEndsStartUpWithItsText) {
  TempDir home;
  XServer x;
  ASSERT_FALSE(x.display().empty());
  auto env = program_env(x.display(), home.path());
  env["PLAYVANE_TEST_FAIL_SETUP"] = "unknown path: no home folder";
  const auto err = home.path() / "stderr.log";
  ProcessGroup app({{SHELL_TEST_APP}, env, -1, err.string()});
  EXPECT_EQ(app.wait_exit(kStartWait), 1);
  std::ifstream in(err);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("Failed to setup app: error encountered during setup hook: unknown path: no home folder\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace playvane::shell::testing
