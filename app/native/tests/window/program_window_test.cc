// The program in its real window: `playvane` against the fake game service with the demo games,
// driven through WebKitWebDriver. Screenshots are kept next to this test's binary
// (program_library.png, program_game.png, program_install_dialog.png, program_running.png,
// program_settings.png, program_sign_in.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "program_window.h"
#include "support/fake_browser.h"

namespace playvane::app::testing {
namespace {

using nlohmann::json;

#define REQUIRE_WINDOW(w) ASSERT_EQ((w).failure(), "") << "the program's window did not come up"

std::string game_row(const std::string& name) {
  return "//button[contains(@class,'game-row')][.//span[contains(@class,'title') and normalize-space(.)='" + name +
         "']]";
}

std::string action_button(const std::string& label) {
  return "//div[contains(@class,'game-actions')]/button[starts-with(normalize-space(.),'" + label + "')]";
}

// Returns, once the game view's action row shows a button starting with `label`, the labels of
// that row; null when it never does.
json wait_for_action(ProgramWindow& w, const std::string& label, std::chrono::milliseconds timeout) {
  return w.wait_for(
      "const labels = Array.from(document.querySelectorAll('.game-actions > button'),"
      "                          (b) => b.textContent.trim());"
      "return labels.some((l) => l.startsWith(" + json(label).dump() + ")) ? labels : null;",
      timeout);
}

TEST(ProgramWindow, ShowsTheDemoGamesInItsWindow) {
  ProgramWindow w({});
  REQUIRE_WINDOW(w);
  const json titles = w.wait_for(
      "const t = Array.from(document.querySelectorAll('.game-row .title'), (e) => e.textContent.trim());"
      "return t.length >= 2 ? t : null;");
  ASSERT_TRUE(titles.is_array()) << titles;
  std::vector<std::string> names = titles.get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Hello World", "Starfield Demo"}));

  EXPECT_EQ(w.session().capabilities().value("browserName", ""), "Playvane");
  EXPECT_EQ(w.session().command("GET", "/title"), "Playvane");
  const json rect = w.session().command("GET", "/window/rect");
  EXPECT_EQ(rect.value("width", 0), 1120);
  EXPECT_EQ(rect.value("height", 0), 720);
  // The first game is shown, and nothing is installed yet.
  EXPECT_EQ(wait_for_action(w, "Install", kPageWait).is_array(), true);
  w.screenshot("program_library.png");
}

TEST(ProgramWindow, InstallsPlaysAndClosesADemoGame) {
  ProgramWindow w({.auto_approve = false, .fake_browser = true});
  REQUIRE_WINDOW(w);

  // A second library, so that Install asks where.
  const std::string second = (w.home() / "second-library").string();
  const json added = w.session().execute_async(
      "const [path, done] = arguments;"
      "window.webkit.messageHandlers.playvane.postMessage({cmd: 'add_library', args: {path}}).then(done,"
      "  (e) => done({err: String(e)}));",
      json::array({second}));
  ASSERT_FALSE(added.is_object() && added.contains("err")) << added;

  ASSERT_TRUE(w.click(game_row("Hello World")));
  ASSERT_EQ(w.wait_for("const h = document.querySelector('.game-view h1');"
                       "return h && h.textContent.trim() === 'Hello World' ? true : null;"),
            true);
  ASSERT_TRUE(wait_for_action(w, "Install", kPageWait).is_array());
  w.screenshot("program_game.png");

  ASSERT_TRUE(w.click(action_button("Install")));
  ASSERT_EQ(w.wait_for("const d = document.querySelector('dialog.install-dialog');"
                       "return d && d.open ? d.querySelectorAll('.choice').length : null;"),
            2);
  w.screenshot("program_install_dialog.png");
  const std::string dialog = "//dialog[contains(@class,'install-dialog')]";
  ASSERT_TRUE(w.click(dialog + "//label[contains(@class,'choice')][.//span[contains(@class,'path') and starts-with(., '" +
                      second + "')]]//input"));
  ASSERT_TRUE(w.click(dialog + "//button[normalize-space(.)='Install']"));

  // The download runs until the game is installed, in the chosen library.
  ASSERT_TRUE(wait_for_action(w, "Play", kJobWait).is_array());
  EXPECT_EQ(w.wait_for("return document.querySelector('dialog.install-dialog') ? null : true;"), true);
  const json install_dir =
      w.wait_for("const p = document.querySelector('.location .path'); return p ? p.textContent.trim() : null;");
  ASSERT_TRUE(install_dir.is_string()) << install_dir;
  EXPECT_TRUE(install_dir.get<std::string>().starts_with(second)) << install_dir;
  EXPECT_EQ(w.wait_for("const r = Array.from(document.querySelectorAll('.game-row.installed .title'),"
                       "  (e) => e.textContent.trim()); return r.length > 0 ? r : null;"),
            json::array({"Hello World"}));
  EXPECT_TRUE(w.processes().find("bin/run.sh").empty());

  // Play: the demo's launch file runs from its install folder, and the page shows it running.
  ASSERT_TRUE(w.click(action_button("Play")));
  ASSERT_TRUE(wait_for_action(w, "Running", kPageWait).is_array());
  const auto deadline = std::chrono::steady_clock::now() + kPageWait;
  while (w.processes().find("bin/run.sh").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(w.processes().find("bin/run.sh").size(), 1u);
  w.screenshot("program_running.png");

  // Close it: the process goes and the game can be played again.
  ASSERT_TRUE(w.click(action_button("Close game")));
  ASSERT_TRUE(wait_for_action(w, "Play", kPageWait).is_array());
  EXPECT_TRUE(w.processes().find("bin/run.sh").empty());

  // Settings, with both libraries.
  ASSERT_TRUE(w.click("//button[contains(@class,'nav-row') and normalize-space(.)='Settings']"));
  const json libraries = w.wait_for(
      "const r = Array.from(document.querySelectorAll('.settings-view .library-row .path'),"
      "  (e) => e.textContent.trim()); return r.length > 0 ? r : null;");
  ASSERT_TRUE(libraries.is_array()) << libraries;
  EXPECT_EQ(libraries.size(), 2u) << libraries;
  w.screenshot("program_settings.png");

  // Sign in: the dialog shows the code whose verification page went to the desktop's browser.
  ASSERT_TRUE(w.click("//button[contains(@class,'account-row')]"));
  const json code = w.wait_for(
      "const d = document.querySelector('dialog.sign-in-dialog');"
      "return d && d.open ? d.querySelector('.code').textContent.trim() : null;");
  ASSERT_TRUE(code.is_string() && !code.get<std::string>().empty()) << code;
  const std::string opened = shell::testing::wait_first_line(w.opened_log(), kPageWait);
  EXPECT_NE(opened.find("/device?user_code="), std::string::npos) << opened;
  w.screenshot("program_sign_in.png");
  ASSERT_TRUE(w.click("//dialog[contains(@class,'sign-in-dialog')]//button[normalize-space(.)='Cancel']"));
  EXPECT_EQ(w.wait_for("return document.querySelector('dialog.sign-in-dialog') ? null : true;"), true);
}

}  // namespace
}  // namespace playvane::app::testing
