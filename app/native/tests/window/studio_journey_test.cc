// The studio in the real window: the demo studio's owner signs in, publishes a build folder from
// the studio page, and then finds the game in its own library, ready to install. Screenshots are
// kept next to this test's binary (studio_publish_dialog.png, studio_published.png,
// studio_library.png).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "program_window.h"

namespace playvane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A small build: a launch script and a data file.
void write_build(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "run.sh") << "#!/bin/sh\necho my-game\n";
  fs::permissions(dir / "bin" / "run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  std::ofstream(dir / "data.txt") << std::string(200'000, 'x');
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("(missing)");
}

// Types `text` into the element at `xpath` as keystrokes; false when the element never appeared.
bool type_into(ProgramWindow& w, const std::string& xpath, const std::string& text) {
  if (!w.click(xpath)) return false;
  const json element = w.session().command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
  w.session().command("POST", "/element/" + element.begin().value().get<std::string>() + "/value", {{"text", text}});
  return true;
}

TEST(StudioJourney, TheOwnerPublishesABuildAndInstallsItAsAPlayer) {
  ProgramWindow::Options options;
  options.fake_browser = true;
  options.demo_studio = true;
  ProgramWindow w(options);
  ASSERT_EQ(w.failure(), "") << "the program's window did not come up";
  const fs::path build = w.home() / "my-build";
  write_build(build);

  // Sign in (the service approves at once): the account owns the demo studio.
  ASSERT_TRUE(w.click("//button[contains(@class,'account-row')]"));
  ASSERT_TRUE(w.click("//button[contains(@class,'nav-row') and normalize-space(.)='Studio']", kPageWait));
  ASSERT_TRUE(w.click("//tr[contains(@class,'game-row')][.//strong[normalize-space(.)='My Game']]/td[1]"));
  ASSERT_TRUE(w.click("//div[contains(@class,'studio-game')]//button[normalize-space(.)='Publish a build']"));

  // The folder is typed and committed with Enter; its launch file is proposed.
  const std::string dialog = "//dialog[contains(@class,'modal-dialog')]";
  ASSERT_TRUE(type_into(w, dialog + "//input[@aria-label='Build folder']", build.string() + "\uE007"));
  EXPECT_EQ(w.wait_for("const l = Array.from(document.querySelectorAll('dialog select')).at(-1);"
                       "return l && l.value === 'bin/run.sh' ? l.value : null;"),
            "bin/run.sh");
  ASSERT_TRUE(type_into(w, dialog + "//input[@placeholder='1.2.0']", "1.0"));
  // A new game starts on "stable", which its owner may publish to.
  EXPECT_EQ(w.wait_for("const b = document.querySelector('dialog button[type=submit]');"
                       "return b && !b.disabled ? b.textContent.trim() : null;"),
            "Publish to stable");
  w.screenshot("studio_publish_dialog.png");
  ASSERT_TRUE(w.click(dialog + "//button[@type='submit']"));

  // The panel follows the publish to its end; the branch and the version list show the build.
  const json done = w.wait_for(
      "const p = document.querySelector('.publish-panel');"
      "return p && !document.querySelector('dialog') && p.querySelector('.link').textContent === 'Dismiss' ?"
      "  [p.querySelector('strong').textContent, p.classList.contains('failed'), p.querySelector('.status').textContent]"
      "  : null;",
      kJobWait);
  ASSERT_TRUE(done.is_array()) << done;
  EXPECT_EQ(done[0], "Published 1.0 to stable") << done;
  EXPECT_EQ(done[1], false) << done;
  EXPECT_EQ(w.wait_for("const v = document.querySelector('.studio-game .versions tbody td');"
                       "const b = document.querySelector('.studio-game .branches tbody tr');"
                       "return v && b ? [v.textContent.trim(), b.cells[0].textContent.trim(),"
                       "                 b.cells[1].textContent.trim()] : null;"),
            json::array({"1.0", "stable", "1.0"}));
  w.screenshot("studio_published.png");

  // The same account plays its studio's games: the game is in the library, ready to install.
  ASSERT_TRUE(w.click("//button[contains(@class,'game-row')][.//span[contains(@class,'title') and normalize-space(.)='My Game']]",
                      kPageWait));
  const json actions = w.wait_for(
      "const h = document.querySelector('.game-view h1');"
      "const labels = Array.from(document.querySelectorAll('.game-actions > button'), (b) => b.textContent.trim());"
      "return h && h.textContent.trim() === 'My Game' && labels.some((l) => l.startsWith('Install')) ?"
      "  [labels[0], document.querySelector('.headline').textContent.trim()] : null;");
  ASSERT_TRUE(actions.is_array()) << actions;
  EXPECT_TRUE(actions[0].get<std::string>().starts_with("Install")) << actions;
  EXPECT_EQ(actions[1], "Version 1.0 is available to install.") << actions;
  w.screenshot("studio_library.png");

  // One library: Install starts at once; the installed game is the published folder, byte for byte.
  ASSERT_TRUE(w.click("//div[contains(@class,'game-actions')]/button[starts-with(normalize-space(.),'Install')]"));
  EXPECT_EQ(w.wait_for("const h = document.querySelector('.headline');"
                       "return h && h.textContent.trim() === 'Up to date on version 1.0.' ? h.textContent.trim() : null;",
                       kJobWait),
            "Up to date on version 1.0.");
  const fs::path installed = w.home() / "data" / "app.playvane.launcher" / "library" / "games" / "my-game";
  for (const char* file : {"bin/run.sh", "data.txt"}) {
    EXPECT_EQ(read_bytes(installed / file), read_bytes(build / file)) << file;
  }
  EXPECT_NE(fs::status(installed / "bin" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  w.screenshot("studio_installed.png");
}

}  // namespace
}  // namespace playvane::app::testing
