// The launcher updates itself: a test build of the program (version 0.1.1, trusting this build
// folder's signing key and the test's certificate authority) runs in the real window, finds
// 0.1.2 in a signed feed served over https on loopback, downloads and verifies it, shows the
// restart line, and on a click replaces its own executable and starts again as 0.1.2. The
// restarted program is reached through a second WebKitWebDriver attached to its inspector port,
// and its settings view shows the new version. Screenshots of both windows stay in the build
// folder.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "playvane/testing/dead_port.h"
#include "program_window.h"
#include "updater/minisign_tool.h"
#include "updater/tls_server.h"

namespace playvane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::http_json;
using shell::testing::ProcessGroup;

std::string file_text(const fs::path& file) { return playvane::testing::read_bytes(file); }

// The feed's signature of `file` for `version`, made with this build folder's key.
std::string sign(const fs::path& file, const std::string& version) {
  const std::string sig = file.string() + ".minisig";
  int rc = -1;
  const auto out = playvane::testing::run_command(
      std::string("minisign -S -s ") + playvane::testing::shell_quote(SELF_UPDATE_SECRET_KEY) + " -m " +
          playvane::testing::shell_quote(file.string()) + " -x " + playvane::testing::shell_quote(sig) +
          " -t " + playvane::testing::shell_quote("file:playvane\tversion:" + version) + " 2>&1",
      rc);
  EXPECT_EQ(rc, 0) << "minisign -S: " << out;
  return engine::updater::testing::base64(file_text(sig));
}

// The process whose executable is `program`; 0 when there is none.
pid_t process_of(const fs::path& program) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && (exe == program || exe.string() == program.string() + " (deleted)")) return std::stoi(name);
  }
  return 0;
}

// One variable of a process's environment.
std::string environ_of(pid_t pid, const std::string& name) {
  const std::string all = file_text("/proc/" + std::to_string(pid) + "/environ");
  const std::string key = name + "=";
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    const std::string entry = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (entry.starts_with(key)) return entry.substr(key.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// A W3C session through a WebKitWebDriver that attaches to a running program's inspector
// server (--target) instead of starting one.
class AttachedSession {
 public:
  AttachedSession(const std::string& target, const fs::path& log) {
    // A loopback port nobody holds once the placeholder goes.
    const int port = playvane::testing::DeadPort().port();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    driver_ = std::make_unique<ProcessGroup>(ProcessGroup::Options{
        {WEBKIT_WEBDRIVER, "--port=" + std::to_string(port), "--host=127.0.0.1", "--target=" + target}, {}, -1,
        log.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const json caps = {{"capabilities", {{"alwaysMatch", {{"browserName", "Playvane"}}}}}};
    while (std::chrono::steady_clock::now() < deadline && id_.empty()) {
      const auto made = http_json("POST", base_ + "/session", &caps, std::chrono::seconds(10));
      if (made.status == 200 && made.body.is_object()) id_ = made.body["value"].value("sessionId", "");
      else error_ = made.error.empty() ? made.body.dump() : made.error;
      if (id_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  bool ok() const { return !id_.empty(); }
  const std::string& error() const { return error_; }

  json execute(const std::string& script) {
    const json body = {{"script", script}, {"args", json::array()}};
    const auto answer = http_json("POST", base_ + "/session/" + id_ + "/execute/sync", &body, std::chrono::seconds(20));
    if (answer.status != 200) return nullptr;
    return answer.body.value("value", json());
  }
  json wait_for(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      json value = execute(script);
      if (!value.is_null() || std::chrono::steady_clock::now() >= deadline) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool screenshot(const std::string& path) {
    const auto answer = http_json("GET", base_ + "/session/" + id_ + "/screenshot", nullptr, std::chrono::seconds(60));
    if (answer.status != 200) return false;
    const std::string b64 = answer.body.value("value", "");
    gsize size = 0;
    guchar* png = g_base64_decode(b64.c_str(), &size);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(size));
    g_free(png);
    return size > 0;
  }

 private:
  std::string base_;
  std::string id_;
  std::string error_;
  std::unique_ptr<ProcessGroup> driver_;
};

// Two animation frames, so that a screenshot shows the page as it is now.
constexpr const char* kSettle =
    "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));";

TEST(SelfUpdate, TheLauncherUpdatesItselfFromASignedFeedAndComesBackAsTheNewVersion) {
  // The running build is a copy, so the update replaces the copy, not this build's program.
  playvane::testing::TempDir bin;
  const fs::path program = bin.path() / "playvane";
  fs::copy_file(SELF_UPDATE_OLD, program);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path update = bin.path() / "playvane-0.1.2";
  fs::copy_file(SELF_UPDATE_NEW, update);
  // Without its debug information the update is a fifth of the size, and downloads as fast.
  int strip_rc = -1;
  const auto stripped = playvane::testing::run_command("strip --strip-debug " + playvane::testing::shell_quote(update.string()) + " 2>&1", strip_rc);
  ASSERT_EQ(strip_rc, 0) << stripped;
  const std::string new_bytes = file_text(update);
  const std::string signature = sign(update, "0.1.2");

  engine::updater::testing::TlsServer feed;
  feed.http().Get("/playvane-0.1.2", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(new_bytes, "application/octet-stream");
  });
  feed.start();
  const json feed_json = {
      {"version", "0.1.2"},
      {"notes", "Faster downloads."},
      {"pub_date", "2026-01-02T03:04:05Z"},
      {"platforms", {{"linux-x86_64", {{"url", feed.url("/playvane-0.1.2")}, {"signature", signature}}}}}};
  feed.http().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(feed_json.dump(), "application/json");
  });
  // The test builds trust this file in place of the system's certificate store.
  fs::copy_file(feed.ca_file(), SELF_UPDATE_CA_FILE, fs::copy_options::overwrite_existing);

  ProgramWindow::Options options;
  options.program = program.string();
  options.launcher_update_url = feed.url("/latest.json");
  ProgramWindow window(options);
  ASSERT_EQ(window.failure(), "");

  // The update is fetched and verified at start; the sidebar offers the restart.
  const json line = window.wait_for(
      "const b = document.querySelector('.restart-line'); return b ? b.textContent : null;", std::chrono::seconds(60));
  ASSERT_EQ(line, "Playvane 0.1.2 is ready. Restart to update");
  ASSERT_TRUE(window.click("//button[normalize-space()='Settings']"));
  EXPECT_EQ(window.wait_for("const v = document.querySelector('.version'); return v ? v.textContent : null;"), "0.1.1");
  EXPECT_EQ(window.wait_for("const n = document.querySelector('.notes'); return n ? n.textContent : null;"),
            "Faster downloads.");
  window.session().execute("document.querySelector('.version').scrollIntoView({block: 'center'}); return true;");
  window.session().execute(kSettle);
  window.screenshot("self_update_ready.png");

  const pid_t pid = process_of(program);
  ASSERT_GT(pid, 0) << "the program is not running from its copy";
  const std::string inspector = environ_of(pid, "WEBKIT_INSPECTOR_SERVER");
  ASSERT_FALSE(inspector.empty()) << "the driver gave the program no inspector address";

  // The click ends the old process image: the driver's session goes with it.
  // A script's click: the command may replace the process before the script's answer is back,
  // which ends the session with an error (a WebDriver click would wait for a page that is gone).
  try {
    window.session().execute("document.querySelector('.restart-line').click(); return true;");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (file_text(program) == new_bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }()) << "the executable was not replaced";
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // The same process, started again from the new file, with its window and page.
  AttachedSession again(inspector, window.home() / "webdriver-again.log");
  ASSERT_TRUE(again.ok()) << again.error() << "\n" << file_text(window.home() / "webdriver-again.log");
  EXPECT_EQ(process_of(program), pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), program);
  ASSERT_EQ(again.wait_for("return document.querySelectorAll('.game-row').length > 0 ? true : null;",
                           std::chrono::seconds(30)),
            true);
  again.execute(
      "const b = [...document.querySelectorAll('button')].find(e => e.textContent.trim() === 'Settings');"
      " if (b) b.click(); return true;");
  EXPECT_EQ(again.wait_for("const v = document.querySelector('.version'); return v ? v.textContent : null;"), "0.1.2");
  // 0.1.2 is what the feed offers: the restarted launcher's own check finds nothing newer.
  EXPECT_EQ(again.wait_for("const l = document.querySelector('.update-line'); return l ? l.textContent : null;"),
            "You have the newest version.");
  EXPECT_EQ(again.wait_for("return document.querySelector('.restart-line') ? null : true;"), true);
  again.execute("document.querySelector('.version').scrollIntoView({block: 'center'}); return true;");
  again.execute(kSettle);
  EXPECT_TRUE(again.screenshot(std::string(PROGRAM_TEST_OUTPUT_DIR) + "/self_update_restarted.png"));
}

}  // namespace
}  // namespace playvane::app::testing
