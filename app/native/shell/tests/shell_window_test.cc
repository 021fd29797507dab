// The real window with the test page, driven through WebKitWebDriver under a private X server:
// the bridge, events, permissions, the page's security policy, the window's size and title.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "page_scheme.h"
#include "shell_test_page/page.h"
#include "support/fake_browser.h"
#include "support/shell_window.h"

namespace playvane::shell::testing {
namespace {

using nlohmann::json;

#define REQUIRE_WINDOW(w) ASSERT_EQ((w).failure(), "") << "the test window did not come up"

TEST(ShellWindow, SessionNamesTheProgramAndItsVersion) {
  ShellWindow w;
  REQUIRE_WINDOW(w);
  EXPECT_EQ(w.session().capabilities().value("browserName", ""), "Playvane");
  EXPECT_EQ(w.session().capabilities().value("browserVersion", ""), "0.1.1");
}

TEST(ShellWindow, CommandsMakeTheRoundTripThroughTheBridge) {
  ShellWindow w;
  REQUIRE_WINDOW(w);
  const json args = {{"slug", "space-game"}, {"deleteExtras", true}, {"list", {1, "two", nullptr}}};
  EXPECT_EQ(w.invoke("echo", args), json({{"ok", args}}));
  // Answered later, from another thread.
  EXPECT_EQ(w.invoke("echo_later", {{"value", {{"n", 7}}}, {"ms", 50}}), json({{"ok", {{"n", 7}}}}));
  // A failure rejects the page's promise with the bare text.
  EXPECT_EQ(w.invoke("fail", {{"text", "Sign in first."}}), json({{"err", "Sign in first."}, {"type", "string"}}));
}

TEST(ShellWindow, CallsTheDispatcherDeclinesOrDropsAreStillAnswered) {
  ShellWindow w;
  REQUIRE_WINDOW(w);
  EXPECT_EQ(w.invoke("Play"), json({{"err", "Command Play not found"}, {"type", "string"}}));
  EXPECT_EQ(w.invoke("play "), json({{"err", "Command play  not found"}, {"type", "string"}}));
  EXPECT_EQ(w.invoke("drop"), json({{"err", "Command drop ended without an answer"}, {"type", "string"}}));
  // The bridge still works after those.
  EXPECT_EQ(w.invoke("echo", json::object()), json({{"ok", json::object()}}));
}

TEST(ShellWindow, SnapshotEventsReachListenersUntilTheyUnlisten) {
  ShellWindow w;
  REQUIRE_WINDOW(w);
  const json snapshot = {{"version", "0.1.1"}, {"games", json::array()}, {"checking", false}};
  ASSERT_EQ(w.invoke("emit", {{"event", "snapshot"}, {"payload", snapshot}}), json({{"ok", nullptr}}));
  EXPECT_EQ(w.wait_until("return window.shellTest.events.length > 0 ? window.shellTest.events : null;"),
            json::array({snapshot}));

  // After unlisten nothing more arrives: a probe event sent after a second snapshot comes back
  // alone (events are delivered in order).
  const json after = w.session().execute_async(
      "const done = arguments[0];"
      "(async () => {"
      "  await window.shellTest.unlistenSnapshot();"
      "  let probe = null;"
      "  await window.shellTest.listen('probe', (e) => { probe = e.payload; });"
      "  await window.shellTest.invoke('emit', {event: 'snapshot', payload: {late: true}});"
      "  await window.shellTest.invoke('emit', {event: 'probe', payload: 1});"
      "  const start = Date.now();"
      "  (function wait() {"
      "    if (probe !== null || Date.now() - start > 10000)"
      "      return done({probe, events: window.shellTest.events.length});"
      "    setTimeout(wait, 20);"
      "  })();"
      "})();");
  EXPECT_EQ(after, json({{"probe", 1}, {"events", 1}}));
}

TEST(ShellWindow, ShellCommandsOutsideThePermissionListAreRefused) {
  ShellWindow w;
  REQUIRE_WINDOW(w);
  for (const char* name : {"dialog|open", "opener|open_url", "updater|check", "event|Listen"}) {
    EXPECT_EQ(w.invoke(name, {{"url", "https://example.com/"}}),
              json({{"err", std::string("Command ") + name + " not allowed by ACL"}, {"type", "string"}}));
  }
  // Granted but not provided by this shell.
  EXPECT_EQ(w.invoke("window|theme"), json({{"err", "Command window|theme not found"}, {"type", "string"}}));
  EXPECT_EQ(w.invoke("event|listen", {{"event", ""}, {"handler", 1}})["type"], "string");
}

TEST(ShellWindow, PagePolicyBlocksInlineScriptsAndRunsThePageScript) {
  ShellWindow w;
  REQUIRE_WINDOW(w);
  const json state = w.session().execute(
      "return {inline: window.inlineScriptRan === true, page: window.pageScriptRan === true,"
      "        title: document.title};");
  EXPECT_EQ(state, json({{"inline", false}, {"page", true}, {"title", "Playvane"}}));

  // The header as sent with index.html; other files carry none.
  const json headers = w.session().execute_async(
      "const done = arguments[0];"
      "Promise.all(['/', '/assets/test.css'].map((p) => fetch(p))).then(([page, css]) => done({"
      "  policy: page.headers.get('content-security-policy'), type: page.headers.get('content-type'),"
      "  css_policy: css.headers.get('content-security-policy'), css_type: css.headers.get('content-type')}),"
      "  (e) => done(String(e)));");
  const std::string configured =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";
  EXPECT_EQ(headers, json({{"policy", page_policy(configured, shell_test_page().script_hash)},
                           {"type", "text/html; charset=utf-8"},
                           {"css_policy", nullptr},
                           {"css_type", "text/css; charset=utf-8"}}));

  // A script element added later is inline too, and blocked.
  const json late = w.session().execute(
      "const s = document.createElement('script'); s.textContent = 'window.lateInline = true;';"
      "document.head.appendChild(s); return window.lateInline === true;");
  EXPECT_EQ(late, false);
}

TEST(ShellWindow, WindowHasItsTitleSizeAndMinimum) {
  ShellWindow w;
  REQUIRE_WINDOW(w);
  EXPECT_EQ(w.session().command("GET", "/title"), "Playvane");
  const json rect = w.session().command("GET", "/window/rect");
  EXPECT_EQ(rect.value("width", 0), 1120);
  EXPECT_EQ(rect.value("height", 0), 720);
  // The window's own title and the view's size, as the shell's query commands see them.
  EXPECT_EQ(w.invoke("window|title"), json({{"ok", "Playvane"}}));
  EXPECT_EQ(w.invoke("window|inner_size"), json({{"ok", {{"width", 1120}, {"height", 720}}}}));
  w.session().screenshot(std::string(SHELL_TEST_OUTPUT_DIR) + "/shell_window.png");

  const json shrunk = w.session().command("POST", "/window/rect", {{"width", 400}, {"height", 300}});
  EXPECT_EQ(shrunk.value("width", 0), 820);
  EXPECT_EQ(shrunk.value("height", 0), 560);
}

TEST(ShellWindow, TargetBlankLinksGoToTheDesktopsDefaultHandler) {
  TempDir home;
  const auto log = install_fake_browser(home.path());
  ShellWindow w({{"XDG_DATA_HOME", (home.path() / "data").string()},
                 {"XDG_CONFIG_HOME", (home.path() / "config").string()}});
  REQUIRE_WINDOW(w);
  const json link = w.session().command("POST", "/element", {{"using", "css selector"}, {"value", "#outward"}});
  const std::string id = link.begin().value().get<std::string>();
  w.session().command("POST", "/element/" + id + "/click");
  EXPECT_EQ(wait_first_line(log, kPageWait), "https://example.invalid/outward");
  // The window stays on the page.
  EXPECT_EQ(w.session().command("GET", "/url"), "playvane://localhost/index.html");
}

TEST(ShellWindow, FocusChangesReachTheWindowEventHandler) {
  ShellWindow w;
  REQUIRE_WINDOW(w);
  // The shown window asks for the input focus (on Xvfb, without a window manager, it gets it).
  const json seen = w.wait_until(
      "const events = await window.shellTest.invoke('focus_events');"
      "return events.includes(true) ? events : null;");
  ASSERT_TRUE(seen.is_array() && !seen.empty()) << seen;
  EXPECT_EQ(seen.back(), true) << seen;
}

}  // namespace
}  // namespace playvane::shell::testing
