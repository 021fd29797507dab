/*
 * Builds the window test fixture step by step: a temporary home, the program environment, a
 * WebKitWebDriver server, then a session that launches the test app. A failed step records its
 * reason in failure_ and stops the constructor. wait_until and invoke run scripts in the page
 * through the session's asynchronous execute.
 */
#include "support/shell_window.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

namespace playvane::shell::testing {

using nlohmann::json;

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "playvane-shell-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. If it fails, path_ stays empty and the destructor
  // removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> program_env(const std::string& display, const std::filesystem::path& home) {
  return {
      {"DISPLAY", display},
      {"PLAYVANE_AUTOMATION", "1"},
      // The shell's default ("1") makes WebKit screenshots hang.
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"},
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"GTK_A11Y", "none"},
      {"NO_AT_BRIDGE", "1"},
      {"GSETTINGS_BACKEND", "memory"},
  };
}

namespace {

// What the driver and the program it started wrote: why a session never came.
std::string read_log(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ShellWindow::ShellWindow(const std::map<std::string, std::string>& extra_env) {
  if (x_.display().empty()) {
    failure_ = "Xvfb did not start";
    return;
  }
  auto env = program_env(x_.display(), home_.path());
  // An entry in extra_env replaces a program_env entry of the same name.
  for (const auto& [k, v] : extra_env) env[k] = v;
  driver_ = std::make_unique<WebDriverServer>(env, (home_.path() / "webdriver.log").string());
  if (!driver_->ready()) {
    failure_ = "WebKitWebDriver did not start";
    return;
  }
  session_ = std::make_unique<Session>(*driver_, "Playvane", SHELL_TEST_APP);
  if (!session_->ok()) {
    failure_ = "no session: " + session_->error() + "\n" + read_log(home_.path() / "webdriver.log");
    return;
  }
  // Ready when the page's script has registered its snapshot listener.
  try {
    // The comparison with true fails both on null after the time-out and on any other value.
    if (wait_until("return window.shellTest && window.shellTest.listening ? true : null;") != true) {
      failure_ = "the test page did not start";
    }
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
}

// Polls every 20 ms until check yields something other than null or undefined. A throw counts as
// null, and after kPageWait (60000 ms) the result is null.
json ShellWindow::wait_until(const std::string& body) {
  // Spliced into the script: the page's policy forbids building functions from text.
  return session_->execute_async(
      "const done = arguments[0]; const start = Date.now();"
      "const check = async () => {" + body + "};"
      "(async function wait() {"
      "  let value = null;"
      "  try { value = await check(); } catch (e) { value = null; }"
      "  if (value !== null && value !== undefined) return done(value);"
      "  if (Date.now() - start > " + std::to_string(kPageWait.count()) + ") return done(null);"
      "  setTimeout(wait, 20);"
      "})();");
}

json ShellWindow::invoke(const std::string& command, const json& args) {
  // An undefined result becomes null so the answer stays valid JSON. typeof records whether the
  // rejection was a bare string.
  return session_->execute_async(
      "const [cmd, args, done] = arguments;"
      "window.shellTest.invoke(cmd, args).then("
      "  (value) => done({ok: value === undefined ? null : value}),"
      "  (error) => done({err: error, type: typeof error}));",
      json::array({command, args}));
}

}  // namespace playvane::shell::testing
