// The program as the README's run command starts it, in a test: the demo games made by
// scripts/demo-games.sh, the fake game service publishing them, a private X server, and
// `playvane` started by WebKitWebDriver with PLAYVANE_API and its data folders in a temporary
// home. Everything started here ends with the object, in reverse order; games the program started
// (they live in process groups of their own) are ended by what runs inside the home.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process_group.h"
#include "support/shell_window.h"
#include "support/webdriver.h"
#include "support/x_server.h"
#include "support/fake_browser.h"

namespace playvane::app::testing {

using shell::testing::Session;

// The shell tests' bounds (support/shell_window.h), and one for a whole job. Only a fault runs
// into them; they are set for a loaded machine.
using shell::testing::kPageWait;
using shell::testing::kStartWait;
// A game job (install, update, repair, publish) from the click to the page saying it is done.
constexpr std::chrono::milliseconds kJobWait = std::chrono::seconds(180);

// Ends, when it goes, every process whose working folder or command line lies in `folder`.
class ProcessSweeper {
 public:
  explicit ProcessSweeper(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~ProcessSweeper();
  ProcessSweeper(const ProcessSweeper&) = delete;
  ProcessSweeper& operator=(const ProcessSweeper&) = delete;

  // Process ids whose working folder is inside the folder and whose command line holds `word`;
  // a script's fork that has not yet run its command counts as the script.
  std::vector<int> find(const std::string& word) const;

 private:
  std::filesystem::path folder_;
};

class ProgramWindow {
 public:
  struct Options {
    bool auto_approve = true;    // the fake service approves sign-ins at once
    bool fake_browser = false;   // the desktop's https/http handler only writes addresses down
    bool demo_studio = false;    // the service's sign-in account also owns the studio "demo-studio"
    // The game service the program talks to (for a FakeService the test hosts itself); empty:
    // the fake-service program with scripts/demo-games.sh's games.
    std::string api;
    // The program to start (a test build of it); empty: this build's playvane.
    std::string program;
    // PLAYVANE_LAUNCHER_UPDATE_URL for the program; empty: no launcher update feed.
    std::string launcher_update_url;
    // Run in the home just before the program starts (its data folder is <home>/data, as
    // XDG_DATA_HOME): what a test sets there the program finds at its start. Returns what went
    // wrong, or empty.
    std::function<std::string(const std::filesystem::path& home)> before_start;
    // A bound from the program's start to its page being ready, for a test of how soon the window
    // shows; none: the session's own bound, then kStartWait for the page.
    std::optional<std::chrono::milliseconds> start_wait;
    // A script that returns something other than null once the page is ready; empty: the page
    // lists the service's games.
    std::string ready_script;
  };
  explicit ProgramWindow(const Options& options);

  // Empty when the window is up with its page ready (by default, showing the service's games);
  // else what went wrong.
  const std::string& failure() const { return failure_; }
  Session& session() { return *session_; }
  const std::filesystem::path& home() const { return home_.path(); }
  const ProcessSweeper& processes() const { return sweeper_; }
  // The file the fake browser writes addresses to (with Options::fake_browser).
  const std::filesystem::path& opened_log() const { return opened_log_; }

  // Runs `script` (a function body returning a value) in the page until it returns something
  // other than null, for up to `timeout`; returns that, or null.
  nlohmann::json wait_for(const std::string& script, std::chrono::milliseconds timeout = kPageWait);
  // Waits for the element at `xpath` and clicks it; false when it never appeared.
  bool click(const std::string& xpath, std::chrono::milliseconds timeout = kPageWait);
  // A PNG of the window kept in the build folder; returns its path.
  std::string screenshot(const std::string& name);

 private:
  // Makes the demo games and starts the fake-service program with them; its address, or empty
  // with failure_ set.
  std::string start_demo_service(const Options& options);

  shell::testing::TempDir home_;
  ProcessSweeper sweeper_{home_.path()};
  std::filesystem::path opened_log_;
  std::unique_ptr<shell::testing::ProcessGroup> service_;
  std::unique_ptr<shell::testing::XServer> x_;
  std::unique_ptr<shell::testing::WebDriverServer> driver_;
  std::unique_ptr<Session> session_;
  std::string failure_;
};

}  // namespace playvane::app::testing
