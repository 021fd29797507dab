// A new player's whole way through the launcher, in its real window: `playvane` under a private X
// server, driven through WebKitWebDriver, against a fake game service that this test hosts so
// that it can publish an update and approve a sign-in at the moment the story needs them.
// Every step checks what the window says and, where files change, the files on disk. Screenshots
// are kept next to this test's binary (journey_public_library.png, journey_sign_in.png,
// journey_private_branch.png, journey_install_dialog.png, journey_update_staged.png,
// journey_update_applied.png, journey_repaired.png, journey_beta_branch.png,
// journey_uninstall_dialog.png, journey_uninstalled.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "journey_game.h"
#include "journey_page.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/temp_dir.h"
#include "program_window.h"
#include "support/fake_browser.h"

namespace playvane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using playvane::testing::FakeService;
using playvane::testing::PublishOptions;
using playvane::testing::read_bytes;

#define REQUIRE_WINDOW(w) ASSERT_EQ((w).failure(), "") << "the program's window did not come up"

PublishOptions ferry_on(const std::string& channel, bool private_channel = false) {
  PublishOptions options;
  options.channel = channel;
  options.name = kFerryName;
  options.private_channel = private_channel;
  options.sizes = core::kPublishChunkSizes;
  options.launch = kFerryLaunch;
  return options;
}

// Waits until `ok` holds, for up to `timeout`.
template <typename F>
bool eventually(F ok, std::chrono::milliseconds timeout = kPageWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The titles of the sidebar's game rows, of every row or only of the installed ones.
json row_titles(ProgramWindow& w, bool installed_only) {
  return w.session().execute(std::string("return Array.from(document.querySelectorAll('.game-row") +
                             (installed_only ? ".installed" : "") +
                             " .title'), (e) => e.textContent.trim());");
}

// The branches the game view offers: the select's options, or the one branch as text.
json branch_choices(ProgramWindow& w) {
  return w.session().execute(
      "const s = document.querySelector('.game-view .branch select');"
      "if (s) return Array.from(s.options, (o) => o.value);"
      "const t = document.querySelector('.game-view .branch > span');"
      "return t ? [t.textContent.trim()] : [];");
}

// Installs the selected game through the install dialog, into the library at `library`.
void install_into(ProgramWindow& w, const std::string& library, const std::string& screenshot = "") {
  ASSERT_TRUE(click_action(w, "Install")) << action_labels(w);
  ASSERT_EQ(w.wait_for("const d = document.querySelector('dialog.install-dialog[open]');"
                       "return d ? d.querySelectorAll('.choice').length : null;"),
            2);
  if (!screenshot.empty()) w.screenshot(screenshot);
  ASSERT_TRUE(w.click("//dialog[contains(@class,'install-dialog')]//label[contains(@class,'choice')]"
                      "[.//span[contains(@class,'path') and normalize-space(.)=" +
                      json(library).dump() + "]]//input"));
  ASSERT_TRUE(click_in_dialog(w, "install-dialog", "Install"));
  ASSERT_TRUE(dialog_closed(w, "install-dialog"));
}

TEST(Journey, NewPlayerSignsInInstallsUpdatesRepairsSwitchesAndUninstalls) {
  FakeService service;  // outlives the window, which talks to it
  ASSERT_NE(service.port(), 0);
  service.publish(kFerrySlug, "1.0", ferry_build("1.0"), ferry_on("stable"));
  service.publish(kFerrySlug, "2.0-beta", ferry_build("2.0-beta"), ferry_on("beta", /*private_channel=*/true));
  service.allow(service.default_token(), kFerrySlug, "beta");
  service.publish("tide-clock", "3", {{"clock.sh", "#!/bin/sh\nsleep 60\n", true}},
                  {.name = "Tide Clock", .sizes = core::kPublishChunkSizes, .launch = "clock.sh"});

  ProgramWindow w({.fake_browser = true, .api = service.url()});
  REQUIRE_WINDOW(w);

  // 1. A new player: the public library, signed out, nothing installed, the private branch unseen.
  ASSERT_TRUE(eventually([&] { return row_titles(w, false).size() == 2; })) << row_titles(w, false);
  EXPECT_EQ(row_titles(w, false), json::array({"Night Ferry", "Tide Clock"}));
  EXPECT_EQ(row_titles(w, true), json::array());
  ASSERT_TRUE(open_game(w, kFerryName));
  ASSERT_TRUE(headline_is(w, "Version 1.0 is available to install."));
  EXPECT_EQ(text_of(w, ".account-row .account-name"), "Sign in");
  EXPECT_EQ(branch_choices(w), json::array({"stable"}));
  w.screenshot("journey_public_library.png");

  // 2. Sign in with a device code: the verification page goes to the browser, the dialog shows
  // the code it carries, and the service approves it.
  ASSERT_TRUE(w.click("//button[contains(@class,'account-row')]"));
  ASSERT_TRUE(shows(w, "dialog.sign-in-dialog[open] h2", "Continue in your browser"));
  const std::string code = text_of(w, "dialog.sign-in-dialog .code");
  ASSERT_FALSE(code.empty());
  const std::string opened = shell::testing::wait_first_line(w.opened_log(), kPageWait);
  EXPECT_EQ(opened, service.url() + "/device?user_code=" + code);
  w.screenshot("journey_sign_in.png");
  ASSERT_TRUE(service.approve(code, service.default_token())) << code;
  ASSERT_TRUE(dialog_closed(w, "sign-in-dialog"));
  ASSERT_TRUE(shows(w, ".account-row .account-email", "player@example.com"));
  EXPECT_TRUE(shows(w, ".toast", "Signed in as player@example.com."));

  // 3. Signed in, the private branch shows beside the public one.
  const auto both = [&] {
    std::vector<std::string> names = branch_choices(w).get<std::vector<std::string>>();
    std::sort(names.begin(), names.end());
    return names == std::vector<std::string>{"beta", "stable"};
  };
  ASSERT_TRUE(eventually(both)) << branch_choices(w);
  EXPECT_EQ(w.session().execute("return document.querySelector('.game-view .branch select').value;"), "stable");
  w.screenshot("journey_private_branch.png");

  // 4. A second library, and the game installed into it, exactly as published.
  const fs::path second = w.home() / "Second Drive" / "Games";
  fs::create_directories(second);
  ASSERT_EQ(send_command(w, "add_library", {{"path", second.string()}}), "");
  ASSERT_TRUE(w.click("//button[contains(@class,'nav-row') and normalize-space(.)='Settings']"));
  const json libraries = w.wait_for(
      "const r = Array.from(document.querySelectorAll('.settings-view .library-row .path'),"
      "  (e) => e.textContent.trim()); return r.length === 2 && r.includes(" + json(second.string()).dump() +
      ") ? r : null;");
  ASSERT_TRUE(libraries.is_array()) << text_of(w, ".settings-view");
  ASSERT_TRUE(open_game(w, kFerryName));
  ASSERT_NO_FATAL_FAILURE(install_into(w, second.string(), "journey_install_dialog.png"));
  ASSERT_TRUE(headline_is(w, "Up to date on version 1.0.", kJobWait));
  const fs::path game_dir = second / "games" / kFerrySlug;
  EXPECT_EQ(text_of(w, ".game-view .location .path"), game_dir.string());
  EXPECT_TRUE(folder_holds(game_dir, ferry_build("1.0")));
  EXPECT_EQ(row_titles(w, true), json::array({"Night Ferry"}));

  // 5. Play: the launch file runs in the install folder and keeps a save there.
  ASSERT_TRUE(click_action(w, "Play")) << action_labels(w);
  ASSERT_TRUE(headline_is(w, "Playing now."));
  ASSERT_TRUE(eventually([&] { return w.processes().find(kFerryLaunch).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return fs::exists(game_dir / kFerrySave); }));
  const std::map<std::string, std::string> save = {{kFerrySave, read_bytes(game_dir / kFerrySave)}};
  EXPECT_EQ(save.begin()->second, "night-ferry 1.0\n");

  // 6. An update arrives while the game runs: it downloads and waits, the game's files untouched.
  service.publish(kFerrySlug, "1.1", ferry_build("1.1"), ferry_on("stable"));
  ASSERT_TRUE(w.click("//button[contains(@class,'refresh')][not(@disabled)]"));
  ASSERT_TRUE(headline_is(w, "Playing now. Version 1.1 installs when you close the game.", kJobWait));
  EXPECT_TRUE(shows(w, ".game-view .status-line", "Version 1.1 is ready. It installs when you close the game."));
  EXPECT_EQ(text_of(w, ".game-row.selected .state"), "Playing");
  EXPECT_EQ(w.processes().find(kFerryLaunch).size(), 1u);
  EXPECT_TRUE(folder_holds(game_dir, ferry_build("1.0"), save));
  w.screenshot("journey_update_staged.png");

  // 7. Closing the game applies it.
  ASSERT_TRUE(click_action(w, "Close game")) << action_labels(w);
  ASSERT_TRUE(headline_is(w, "Up to date on version 1.1.", kJobWait));
  EXPECT_TRUE(eventually([&] { return w.processes().find(kFerryLaunch).empty(); }));
  EXPECT_TRUE(folder_holds(game_dir, ferry_build("1.1"), save));
  w.screenshot("journey_update_applied.png");

  // 8. A file damaged on disk (same size, bytes changed) is found and restored by "Verify files";
  // the save is reported and left alone.
  {
    std::fstream level(game_dir / "data/level.dat", std::ios::in | std::ios::out | std::ios::binary);
    level.seekp(50000);
    level.write("damaged by a disk error", 23);
  }
  ASSERT_FALSE(folder_holds(game_dir, ferry_build("1.1"), save));
  ASSERT_TRUE(choose_from_more_options(w, "Verify files"));
  ASSERT_TRUE(shows(w, ".game-view .status-line",
                    "Repaired 1 file. 1 other file in the folder isn't part of the game (saves/slot1.sav). It was "
                    "left alone.",
                    kJobWait));
  EXPECT_TRUE(headline_is(w, "Up to date on version 1.1."));
  EXPECT_TRUE(folder_holds(game_dir, ferry_build("1.1"), save));
  w.screenshot("journey_repaired.png");

  // 9. Switching to the private branch installs its build over the stable one; the save stays.
  ASSERT_TRUE(w.click("//section[contains(@class,'game-view')]//select[@aria-label='Branch']/option[@value='beta']"));
  ASSERT_TRUE(headline_is(w, "Up to date on version 2.0-beta.", kJobWait));
  EXPECT_EQ(w.session().execute("return document.querySelector('.game-view .branch select').value;"), "beta");
  EXPECT_TRUE(folder_holds(game_dir, ferry_build("2.0-beta"), save));
  w.screenshot("journey_beta_branch.png");

  // 10. Uninstall, keeping what the game created: the dialog names the save; only it remains.
  ASSERT_TRUE(choose_from_more_options(w, "Uninstall…"));
  ASSERT_TRUE(shows(w, "dialog.uninstall-dialog[open] h2", "Uninstall Night Ferry?"));
  ASSERT_TRUE(shows(w, "dialog.uninstall-dialog .extras .names", "saves/slot1.sav"));
  EXPECT_TRUE(text_of(w, "dialog.uninstall-dialog .extras")
                  .starts_with("Also delete 1 other file the game created, like saves and settings"))
      << text_of(w, "dialog.uninstall-dialog .extras");
  w.screenshot("journey_uninstall_dialog.png");
  ASSERT_TRUE(click_in_dialog(w, "uninstall-dialog", "Uninstall"));
  ASSERT_TRUE(w.wait_for("return document.querySelector('.game-actions > button.btn')?.textContent.trim()"
                         "  .startsWith('Install') ? true : null;",
                         kJobWait) == true)
      << action_labels(w);
  EXPECT_TRUE(folder_holds(game_dir, {}, save));
  EXPECT_FALSE(fs::exists(second / "state" / kFerrySlug));
  EXPECT_FALSE(fs::exists(second / "downloading" / kFerrySlug));
  EXPECT_EQ(row_titles(w, true), json::array());

  // 11. Installed again (the save still there) and uninstalled with what it created: the folder
  // goes entirely.
  ASSERT_NO_FATAL_FAILURE(install_into(w, second.string()));
  ASSERT_TRUE(w.wait_for("return document.querySelector('.game-actions > button.btn')?.textContent.trim() === 'Play'"
                         "  ? true : null;",
                         kJobWait) == true)
      << action_labels(w);
  const std::string headline = text_of(w, ".game-view .headline");
  const std::string version = headline == "Up to date on version 2.0-beta." ? "2.0-beta" : "1.1";
  EXPECT_TRUE(headline == "Up to date on version " + version + ".") << headline;
  EXPECT_TRUE(folder_holds(game_dir, ferry_build(version), save));
  ASSERT_TRUE(choose_from_more_options(w, "Uninstall…"));
  ASSERT_TRUE(shows(w, "dialog.uninstall-dialog[open] .extras .names", "saves/slot1.sav"));
  ASSERT_TRUE(w.click("//dialog[contains(@class,'uninstall-dialog')]//label[contains(@class,'extras')]//input"));
  ASSERT_TRUE(click_in_dialog(w, "uninstall-dialog", "Uninstall"));
  ASSERT_TRUE(w.wait_for("return document.querySelector('.game-actions > button.btn')?.textContent.trim()"
                         "  .startsWith('Install') ? true : null;",
                         kJobWait) == true)
      << action_labels(w);
  EXPECT_FALSE(fs::exists(game_dir));
  EXPECT_FALSE(fs::exists(second / "state" / kFerrySlug));
  EXPECT_EQ(row_titles(w, true), json::array());
  w.screenshot("journey_uninstalled.png");
}

}  // namespace
}  // namespace playvane::app::testing
