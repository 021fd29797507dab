// Two launchers started at the same moment on a fresh data folder (a player who double-clicks the
// menu entry, a desktop session that restores the launcher twice): each makes the launcher's own
// library as it starts, and neither may fail because of the other. Real processes, since within
// one process the writes of one file wait for each other.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "playvane/testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using playvane::testing::read_bytes;

// Enough rounds for two starts to meet in the claim many times over: with one temporary name for
// both writers, a tenth to a third of such rounds failed.
constexpr int kRounds = 40;

// Starts first_start on `data`, its output to `out`, waiting for `go` to close.
pid_t start_launcher(const fs::path& data, const fs::path& out, int go) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, go, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string program = PLAYVANE_FIRST_START;
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(data.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Temporaries of writes left in `folder`.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") out.push_back(entry.path().filename().string());
  }
  return out;
}

TEST(TwoLaunchersAtOnce, OnAFreshDataFolderBothShowTheirOwnLibraryMadeOnceAndWhole) {
  const playvane::testing::TempDir tmp;
  int failed_rounds = 0;
  std::string first_failure;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path data = tmp.path() / ("data-" + std::to_string(round));
    const fs::path own = data / "library";
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const fs::path out_a = tmp.path() / "a.out";
    const fs::path out_b = tmp.path() / "b.out";
    const pid_t a = start_launcher(data, out_a, go[0]);
    const pid_t b = start_launcher(data, out_b, go[0]);
    ::close(go[0]);
    ::close(go[1]);  // both start now
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    const int code_a = exit_code(a);
    const int code_b = exit_code(b);

    const std::string expected = "library " + own.string() + " available=1\nmessage=\n";
    std::string fault;
    for (const auto& [code, out] : {std::pair(code_a, out_a), std::pair(code_b, out_b)}) {
      const std::string said = read_bytes(out);
      if (code != 0 || said != expected) fault += "exit " + std::to_string(code) + ", said:\n" + said + "\n";
    }
    const auto marker = nlohmann::json::parse(read_bytes(own / "library.json"), nullptr, false);
    if (marker.is_discarded() || !marker.contains("id") || marker["id"].get<std::string>().size() != 16) {
      fault += "library.json is not whole: " + read_bytes(own / "library.json") + "\n";
    }
    for (const auto& folder : {data, own}) {
      for (const auto& name : temporaries_in(folder)) fault += "left behind: " + (folder / name).string() + "\n";
    }
    if (!fault.empty()) {
      if (failed_rounds++ == 0) first_failure = "round " + std::to_string(round) + ":\n" + fault;
    }
  }
  EXPECT_EQ(failed_rounds, 0) << "of " << kRounds << " rounds; the first:\n" << first_failure;
}

}  // namespace
