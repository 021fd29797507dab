// The launcher updates itself: a test build of the program (version 0.1.1, trusting this build
// folder's signing key and the test's certificate authority) runs in the real window, finds
// 0.1.2 in a signed feed served over https on loopback, downloads and verifies it, shows the
// restart line, and on a click replaces its own executable and starts again as 0.1.2, a new
// process. A game started before the restart, with an update staged behind it, is found again by
// the new process; when the game ends on its own the new process sees it end and applies the
// update. The restarted program is reached through a second WebKitWebDriver attached to its
// inspector port, and its settings view shows the new version. Screenshots of both windows stay in
// the build folder.
//
// Every wait ends on the event it waits for; the bounds are generous, for a loaded machine.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "playvane/testing/dead_port.h"
#include "playvane/testing/fake_service.h"
#include "program_window.h"
#include "updater/minisign_tool.h"
#include "updater/tls_server.h"

namespace playvane::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::http_json;
using shell::testing::ProcessGroup;
using namespace std::chrono_literals;

constexpr const char* kGameSlug = "night-owl";
constexpr const char* kGameName = "Night Owl";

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

// Whether the process still runs (a process that has ended but is not yet reaped does not).
bool runs(pid_t pid) {
  std::error_code ec;
  (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec;
}

// Polls `done` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Whether something listens on the loopback TCP port (the kernel's table, so that nothing
// connects to the listener just to find out).
bool listening_on(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(hex)) return true;
    }
  }
  return false;
}

// The game: it keeps running until the file `stop` exists, then ends by itself.
std::vector<playvane::testing::FileSpec> game_build(const std::string& version, const fs::path& stop) {
  return {{"bin/run.sh",
           "#!/bin/sh\n# Night Owl " + version + "\nwhile [ ! -e " + playvane::testing::shell_quote(stop.string()) +
               " ]; do sleep 0.1; done\n",
           true},
          {"data/moon.dat", playvane::testing::random_bytes(3000, version == "1" ? 11 : 12), false}};
}

// The game's record in the page's snapshot (through the page's own bridge, which answers with
// {ok: value} or {err: text}); null when the page could not be asked.
template <class Page>
json game_record(Page& page) {
  const json games = page.execute_async(
      "const [slug, done] = arguments;"
      "window.webkit.messageHandlers.playvane.postMessage({cmd: 'get_snapshot', args: {}})"
      "  .then((a) => done((a && a.ok && a.ok.games || []).find((g) => g.slug === slug) || null),"
      "        () => done(null));",
      json::array({kGameSlug}));
  return games.is_object() ? games : json();
}

// A command through the page's bridge; "" on success, else the rejection's text.
template <class Page>
std::string send_command(Page& page, const std::string& command, const json& args) {
  const json answer = page.execute_async(
      "const [cmd, args, done] = arguments;"
      "window.webkit.messageHandlers.playvane.postMessage({cmd, args})"
      "  .then((a) => done(a && Object.prototype.hasOwnProperty.call(a, 'err') ? String(a.err) : ''),"
      "        (e) => done(String(e && e.message ? e.message : e)));",
      json::array({command, args}));
  return answer.is_string() ? answer.get<std::string>() : answer.dump();
}

// Waits until the game's record satisfies `holds`; the last record read either way.
template <class Page>
json wait_for_game(Page& page, const std::function<bool(const json&)>& holds, std::chrono::milliseconds timeout) {
  json last;
  eventually([&] {
    last = game_record(page);
    return last.is_object() && holds(last);
  }, timeout);
  return last;
}

// The game view's headline once it reads `text` (the game opened from the sidebar first);
// otherwise what it reads at the deadline.
template <class Page>
std::string headline_once(Page& page, const std::string& text, std::chrono::milliseconds timeout) {
  const std::string script =
      "const [name, text] = arguments;"
      "const head = document.querySelector('.game-view .headline');"
      "if (!head || !document.querySelector('.game-view')?.textContent.includes(name)) {"
      "  const row = [...document.querySelectorAll('button.game-row')]"
      "    .find((b) => b.querySelector('.title')?.textContent.trim() === name);"
      "  if (row) row.click();"
      "  return '';"
      "}"
      "return head.textContent.trim();";
  std::string seen;
  eventually([&] {
    const json read = page.execute(script, json::array({kGameName, text}));
    seen = read.is_string() ? read.get<std::string>() : "";
    return seen == text;
  }, timeout);
  return seen;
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
    // Until the driver listens a request is refused at once; once it listens, one request waits
    // for the program's answer, which on a loaded machine takes long.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    const json caps = {{"capabilities", {{"alwaysMatch", {{"browserName", "Playvane"}}}}}};
    while (std::chrono::steady_clock::now() < deadline && id_.empty()) {
      const auto made = http_json("POST", base_ + "/session", &caps, 120s);
      if (made.status == 200 && made.body.is_object()) id_ = made.body["value"].value("sessionId", "");
      else error_ = made.error.empty() ? made.body.dump() : made.error;
      if (id_.empty()) std::this_thread::sleep_for(200ms);
    }
  }
  bool ok() const { return !id_.empty(); }
  const std::string& error() const { return error_; }

  json execute(const std::string& script, const json& args = json::array()) {
    return run("/execute/sync", script, args);
  }
  json execute_async(const std::string& script, const json& args = json::array()) {
    return run("/execute/async", script, args);
  }
  json wait_for(const std::string& script, std::chrono::milliseconds timeout = 60s) {
    json value;
    eventually([&] {
      value = execute(script);
      return !value.is_null();
    }, timeout);
    return value;
  }
  bool screenshot(const std::string& path) {
    const auto answer = http_json("GET", base_ + "/session/" + id_ + "/screenshot", nullptr, 120s);
    if (answer.status != 200) return false;
    const std::string b64 = answer.body.value("value", "");
    gsize size = 0;
    guchar* png = g_base64_decode(b64.c_str(), &size);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(size));
    g_free(png);
    return size > 0;
  }

 private:
  json run(const std::string& endpoint, const std::string& script, const json& args) {
    const json body = {{"script", script}, {"args", args}};
    const auto answer = http_json("POST", base_ + "/session/" + id_ + endpoint, &body, 60s);
    if (answer.status != 200) return nullptr;
    return answer.body.value("value", json());
  }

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

  // The game service, with a game that runs until the test lets it end.
  const fs::path stop = bin.path() / "stop-the-game";
  playvane::testing::FakeService service;  // outlives the window, which talks to it
  ASSERT_NE(service.port(), 0);
  const auto publish = [&](const std::string& version) {
    service.publish(kGameSlug, version, game_build(version, stop), {.name = kGameName, .launch = "bin/run.sh"});
  };
  publish("1");

  ProgramWindow::Options options;
  options.api = service.url();
  options.program = program.string();
  options.launcher_update_url = feed.url("/latest.json");
  ProgramWindow window(options);
  ASSERT_EQ(window.failure(), "");

  // The update is fetched and verified at start; the sidebar offers the restart.
  const json line = window.wait_for(
      "const b = document.querySelector('.restart-line'); return b ? b.textContent : null;", 120s);
  if (line.is_null()) {
    const json u = window.session().execute_async(
        "const [done] = arguments;"
        "window.webkit.messageHandlers.playvane.postMessage({cmd: 'get_snapshot', args: {}})"
        "  .then((a) => done(JSON.stringify(a.ok.launcher_update)), (e) => done(String(e)));",
        json::array());
    std::fprintf(stderr, "the launcher update in the snapshot: %s\n", u.dump().c_str());
  }
  ASSERT_EQ(line, "Playvane 0.1.2 is ready. Restart to update");

  // The game is installed and played; an update of it arrives and waits for the game to close.
  ASSERT_EQ(send_command(window.session(), "install", {{"slug", kGameSlug}}), "");
  json game = wait_for_game(window.session(), [](const json& g) { return g.value("status", "") == "up_to_date"; }, 180s);
  ASSERT_EQ(game.value("installed_version", json()), "1") << game.dump();
  const fs::path install_dir = game.value("install_dir", "");
  ASSERT_EQ(send_command(window.session(), "play", {{"slug", kGameSlug}}), "");
  ASSERT_TRUE(eventually([&] { return !window.processes().find("run.sh").empty(); }, 60s));
  const std::vector<int> games = window.processes().find("run.sh");
  ASSERT_EQ(games.size(), 1u);
  publish("2");
  // The refresh answers once it has ended, which may take longer than a script may wait; what it
  // does shows in the snapshot.
  window.session().execute(
      "window.webkit.messageHandlers.playvane.postMessage({cmd: 'refresh', args: {}}).catch(() => {});"
      "return true;");
  game = wait_for_game(window.session(), [](const json& g) { return g.value("status", "") == "staged"; }, 180s);
  ASSERT_EQ(game.value("staged_version", json()), "2") << game.dump();
  ASSERT_EQ(game.value("running", false), true) << game.dump();
  EXPECT_EQ(headline_once(window.session(), "Playing now. Version 2 installs when you close the game.", 60s),
            "Playing now. Version 2 installs when you close the game.");

  ASSERT_TRUE(window.click("//button[normalize-space()='Settings']", 60s));
  EXPECT_EQ(window.wait_for("const v = document.querySelector('.version'); return v ? v.textContent : null;", 60s),
            "0.1.1");
  EXPECT_EQ(window.wait_for("const n = document.querySelector('.notes'); return n ? n.textContent : null;", 60s),
            "Faster downloads.");
  window.session().execute("document.querySelector('.version').scrollIntoView({block: 'center'}); return true;");
  window.session().execute(kSettle);
  window.screenshot("self_update_ready.png");

  const pid_t pid = process_of(program);
  ASSERT_GT(pid, 0) << "the program is not running from its copy";
  const std::string inspector = environ_of(pid, "WEBKIT_INSPECTOR_SERVER");
  ASSERT_FALSE(inspector.empty()) << "the driver gave the program no inspector address";
  const int inspector_port = std::atoi(inspector.substr(inspector.rfind(':') + 1).c_str());
  ASSERT_GT(inspector_port, 0) << inspector;

  // The click ends the old process: the driver's session goes with it.
  // A script's click: the command may end the process before the script's answer is back,
  // which ends the session with an error (a WebDriver click would wait for a page that is gone).
  try {
    window.session().execute("document.querySelector('.restart-line').click(); return true;");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(eventually([&] { return file_text(program) == new_bytes; }, 120s)) << "the executable was not replaced";
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // A new process, started from the new file once the old one has ended, listening where the
  // old one did.
  pid_t restarted = 0;
  ASSERT_TRUE(eventually([&] {
    restarted = process_of(program);
    return restarted > 0 && restarted != pid && !runs(pid) && listening_on(inspector_port);
  }, 180s)) << "old " << pid << ", now " << restarted << ", inspector " << inspector;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(restarted) + "/exe"), program);

  AttachedSession again(inspector, window.home() / "webdriver-again.log");
  ASSERT_TRUE(again.ok()) << again.error() << "\n" << file_text(window.home() / "webdriver-again.log");
  ASSERT_EQ(again.wait_for("return document.querySelectorAll('.game-row').length > 0 ? true : null;", 120s), true);

  // The game the old process started runs on, found again by the new one, its update still
  // waiting.
  game = wait_for_game(again, [](const json& g) { return g.value("running", false); }, 120s);
  EXPECT_EQ(game.value("running", false), true) << game.dump();
  EXPECT_EQ(game.value("staged_version", json()), "2") << game.dump();
  EXPECT_EQ(window.processes().find("run.sh"), games);

  // The game ends by itself: the new process sees it end, and the waiting update applies.
  std::ofstream(stop).put('\n');
  game = wait_for_game(again, [](const json& g) {
    return !g.value("running", true) && g.value("status", "") == "up_to_date";
  }, 180s);
  EXPECT_EQ(game.value("running", true), false) << game.dump();
  EXPECT_EQ(game.value("installed_version", json()), "2") << game.dump();
  EXPECT_EQ(game.value("staged_version", json()), json()) << game.dump();
  EXPECT_EQ(file_text(install_dir / "bin/run.sh"), game_build("2", stop)[0].bytes);
  EXPECT_EQ(headline_once(again, "Up to date on version 2.", 60s), "Up to date on version 2.");
  EXPECT_TRUE(window.processes().find("run.sh").empty());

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
