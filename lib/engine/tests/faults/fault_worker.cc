// A second launcher process for the fault tests: the engine as the launcher builds it (its
// background tasks, the refresh against the service in settings.json, no launcher update feed,
// as scripts/run.sh runs it), which installs one game the way the `install` command does and
// reports on standard output:
//   "found installed" / "found absent"  what the first library scan found, before any request
//   "done <version>"                    the job ended with the game installed
//   "error <text>"                      the job ended with the game's error text
//   "refused <text>"                    begin_job refused
// Usage: engine_fault_worker DATA_DIR SLUG [update | uninstall | repair | download-again |
// download-again-dies-applying]. With "update" it updates the installed game as the `update`
// command does, with "uninstall" it uninstalls it (keeping the player's files) as the `uninstall`
// command does, reporting "done" or "error <text>". With "repair", the job is the page's Verify
// (a repair) of the installed game instead; with "download-again", its Download again (a repair
// with downloadAgain);
// "download-again-dies-applying" ends the process there and then, as a kill -9 would, once the
// apply has made its changes (client::ApplyStep::ChangesMade).
// PLAYVANE_TEST_KILL_AT=<step>[:<n>] kills the process with SIGKILL, there and then, the n-th
// time (1 unless told) the apply or the uninstall reaches the step: file-copied, copy-whole,
// removals-made, file-moved, changes-made, manifest-written; mark-written, file-deleted,
// folder-deleted, download-deleted, state-moved-aside.
// PLAYVANE_TEST_MANIFEST_IN_A_FOLDER=1 stops the apply with an error once its changes are made,
// before manifest.json names the new build (manifest_in_a_folder.h).
// The process ends with std::_Exit, as the launcher's entry does.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "playvane/client/apply_staged.h"
#include "playvane/engine/app_handle.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/game_jobs.h"
#include "job_progress.h"
#include "manifest_in_a_folder.h"

namespace {

using namespace playvane;

class WorkerApp : public engine::AppHandle {
 public:
  explicit WorkerApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  std::string version() const override { return "0.1.1"; }
  Result<std::filesystem::path, std::string> data_dir() const override { return data_dir_; }
  void emit(std::string_view, std::string_view) override {}
  Status<std::string> open_url(std::string_view) override { return fail(std::string("no desktop here")); }
  [[noreturn]] void restart() override { std::_Exit(3); }

 private:
  std::filesystem::path data_dir_;
};

[[noreturn]] void finish(int code, const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(nullptr);
  std::_Exit(code);
}

// Polls the game's entry until `pred` holds; false after 60 s.
template <class P>
bool wait_game(const engine::Engine& e, const std::string& slug, P pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const bool held = e.read_state([&](const engine::EngineState& s) {
      const engine::GameEntry* g = engine::find_game(s, slug);
      return g != nullptr && pred(*g);
    });
    if (held) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits for the game's job to end for as long as it moves (job_progress.h).
bool wait_job_ended(const engine::Engine& e, const std::string& slug) {
  return engine::test::wait_job_end(e, slug, std::chrono::seconds(60));
}

// The step PLAYVANE_TEST_KILL_AT names, and how many more times it is passed before the kill.
std::string kill_step;
std::atomic<int> kill_countdown{0};

void step_reached(const char* name) {
  if (kill_step == name && kill_countdown.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

void apply_step(client::ApplyStep step, const client::GameDirs&) {
  switch (step) {
    case client::ApplyStep::FileCopied: return step_reached("file-copied");
    case client::ApplyStep::CopyWhole: return step_reached("copy-whole");
    case client::ApplyStep::RemovalsMade: return step_reached("removals-made");
    case client::ApplyStep::FileMoved: return step_reached("file-moved");
    case client::ApplyStep::ChangesMade: return step_reached("changes-made");
    case client::ApplyStep::ManifestWritten: return step_reached("manifest-written");
  }
}

void uninstall_step(engine::UninstallStep step, const client::GameDirs&) {
  switch (step) {
    case engine::UninstallStep::MarkWritten: return step_reached("mark-written");
    case engine::UninstallStep::FileDeleted: return step_reached("file-deleted");
    case engine::UninstallStep::FolderDeleted: return step_reached("folder-deleted");
    case engine::UninstallStep::DownloadDeleted: return step_reached("download-deleted");
    case engine::UninstallStep::StateMovedAside: return step_reached("state-moved-aside");
  }
}

void set_kill_step() {
  const char* at = std::getenv("PLAYVANE_TEST_KILL_AT");
  if (at == nullptr || *at == '\0') return;
  const std::string text = at;
  const auto colon = text.find(':');
  kill_step = text.substr(0, colon);
  kill_countdown = colon == std::string::npos ? 1 : std::stoi(text.substr(colon + 1));
  client::apply_step_seen = &apply_step;
  engine::uninstall_step_seen = &uninstall_step;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc == 4 ? argv[3] : "install";
  if ((argc != 3 && argc != 4) ||
      !(action == "install" || action == "update" || action == "uninstall" || action == "repair" ||
        action == "download-again" || action == "download-again-dies-applying")) {
    finish(2, "usage: engine_fault_worker DATA_DIR SLUG [update | uninstall | repair | download-again | "
              "download-again-dies-applying]");
  }
  const std::string slug = argv[2];
  const bool download_again = action.starts_with("download-again");
  set_kill_step();
  if (const char* folder = std::getenv("PLAYVANE_TEST_MANIFEST_IN_A_FOLDER"); folder && std::string_view(folder) == "1") {
    client::apply_step_seen = &engine::test::manifest_in_a_folder_at_changes_made;
  }
  if (action == "download-again-dies-applying") {
    client::apply_step_seen = [](client::ApplyStep step, const client::GameDirs&) {
      if (step == client::ApplyStep::ChangesMade) std::_Exit(137);
    };
  }
  ::setenv("PLAYVANE_LAUNCHER_UPDATE_URL", "", 1);
  // The launcher's own options, but for the wait on a library's drive: the tests judge the table
  // this worker starts with, and a read that a loaded machine only slows must not count as a drive
  // that does not answer.
  engine::EngineOptions options;
  options.drive_answer_bound = std::chrono::seconds(60);
  options.scan_wait = std::chrono::seconds(60);
  options.remembered_grace = std::chrono::seconds(60);
  auto made = engine::new_engine(std::make_shared<WorkerApp>(argv[1]), options);
  if (!made) finish(2, "refused " + made.error());
  const std::shared_ptr<engine::Engine> e = made.value();

  const bool found = e->read_state([&](const engine::EngineState& s) {
    const engine::GameEntry* g = engine::find_game(s, slug);
    return g != nullptr && g->installed.has_value();
  });
  std::printf("found %s\n", found ? "installed" : "absent");
  std::fflush(stdout);

  if (action == "uninstall") {
    if (auto done = engine::uninstall_game(e, slug, false); !done) finish(1, "error " + done.error());
    finish(0, "done");
  }
  if (action == "update") {
    if (auto begun = engine::begin_job(e, slug, engine::JobKind::Update); !begun) finish(1, "refused " + begun.error());
    if (!wait_job_ended(*e, slug)) finish(2, "refused the job stopped moving");
    const auto outcome = e->read_state([&](const engine::EngineState& s) {
      const engine::GameEntry* g = engine::find_game(s, slug);
      if (g->error) return "error " + *g->error;
      return "done " + g->installed_version.value_or("none");
    });
    finish(outcome.starts_with("done") ? 0 : 1, outcome);
  }

  // The page offers Install once the refresh has listed the game.
  if (!wait_game(*e, slug, [](const engine::GameEntry&) { return true; })) {
    finish(2, "refused the catalogue never listed the game");
  }
  if (download_again || action == "repair") {
    if (auto begun = engine::begin_job(e, slug, engine::JobKind::Repair, {.download_again = download_again}); !begun) {
      finish(1, "refused " + begun.error());
    }
  } else if (auto begun = engine::begin_job(e, slug, engine::JobKind::Install); !begun) {
    // The launcher resumes an install cut short on its own once the refresh has listed the game,
    // and may have begun (or even ended) it first: that job is the one to wait for.
    const bool resumed = e->read_state([&](const engine::EngineState& s) {
      const engine::GameEntry* g = engine::find_game(s, slug);
      return g != nullptr && (g->job.has_value() || g->installed.has_value());
    });
    if (!resumed) finish(1, "refused " + begun.error());
  }
  if (!wait_job_ended(*e, slug)) finish(2, "refused the job stopped moving");
  const auto outcome = e->read_state([&](const engine::EngineState& s) {
    const engine::GameEntry* g = engine::find_game(s, slug);
    if (g->error) return "error " + *g->error;
    return "done " + g->installed_version.value_or("none");
  });
  finish(outcome.starts_with("done") ? 0 : 1, outcome);
}
