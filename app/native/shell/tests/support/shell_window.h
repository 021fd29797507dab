// The fixture ladder of the window tests: a private X server, then WebKitWebDriver, then a
// session that runs shell_test_app with the test page, ready once the page's script listens.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/webdriver.h"
#include "support/x_server.h"

namespace playvane::shell::testing {

// Bounds of the waits in the window tests. They only end a wait for something that does happen
// unless there is a fault, so they are set for a loaded machine (a sanitizer build with every
// core busy, several windows starting at once), many times what a quiet machine needs.
// Something the page or the program does at once: a command's answer, an event, a dialog.
constexpr std::chrono::milliseconds kPageWait = std::chrono::seconds(60);
// A program coming up: its X server, driver, window and first page.
constexpr std::chrono::milliseconds kStartWait = std::chrono::seconds(120);

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment of the program under test: the display, the automation switch, the renderer
// that screenshots need, and data, cache and configuration folders inside `home`.
std::map<std::string, std::string> program_env(const std::string& display, const std::filesystem::path& home);

class ShellWindow {
 public:
  // `extra_env` is added to the program's environment.
  explicit ShellWindow(const std::map<std::string, std::string>& extra_env = {});

  // Empty when the window is up and its page ready; else what went wrong.
  const std::string& failure() const { return failure_; }
  Session& session() { return *session_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // Runs `body` (the body of an async function in the page) until it returns something other
  // than null, for up to kPageWait; returns that, or null.
  nlohmann::json wait_until(const std::string& body);

  // Calls a command through the page's bridge: {"ok": value} or {"err": rejection}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

 private:
  TempDir home_;
  XServer x_;
  std::unique_ptr<WebDriverServer> driver_;
  std::unique_ptr<Session> session_;
  std::string failure_;
};

}  // namespace playvane::shell::testing
