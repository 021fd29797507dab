// The automation switch of the web view: only PLAYVANE_AUTOMATION=1 lets a WebDriver session
// drive the window. A launcher started any other way, as every player starts it, refuses one.
// (Every other window test runs with the switch on and shows a session being accepted.)
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/shell_window.h"

namespace playvane::shell::testing {
namespace {

TEST(AutomationSwitch, WithoutTheSwitchAWebDriverSessionIsRefused) {
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // Unset (how players start it), and values that look like "on" but are not the switch's.
  const std::optional<std::string> values[] = {std::nullopt, "0", "true"};
  for (const auto& value : values) {
    SCOPED_TRACE(value ? "PLAYVANE_AUTOMATION=" + *value : std::string("PLAYVANE_AUTOMATION unset"));
    TempDir home;
    auto env = program_env(x.display(), home.path());
    env.erase("PLAYVANE_AUTOMATION");
    if (value) env["PLAYVANE_AUTOMATION"] = *value;
    WebDriverServer driver(env, (home.path() / "webdriver.log").string());
    ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";
    Session session(driver, "Playvane", SHELL_TEST_APP);
    EXPECT_FALSE(session.ok());
    // The driver's own refusal, not a request that ran out of time.
    EXPECT_NE(session.error().find("session not created"), std::string::npos) << session.error();
  }
}

}  // namespace
}  // namespace playvane::shell::testing
