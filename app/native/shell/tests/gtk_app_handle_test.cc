// The engine's application handle on the shell, where it needs no window.
#include "playvane/shell/gtk_app_handle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "events.h"
#include "support/fake_browser.h"
#include "support/shell_window.h"

namespace playvane::shell::testing {
namespace {

// The data folder is XDG_DATA_HOME joined with the identifier given to the handle.
TEST(GtkAppHandle, VersionAndDataFolder) {
  TempDir home;
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  // An empty LaunchCommand, since no restart happens in these tests.
  GtkAppHandle app("0.1.1", "app.playvane.launcher", std::make_shared<EventHub>(), LaunchCommand{});
  EXPECT_EQ(app.version(), "0.1.1");
  auto dir = app.data_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, home.path() / "data" / "app.playvane.launcher");
  // The folder is the one the configuration names.
  GtkAppHandle other("0.1.1", "org.example.other", std::make_shared<EventHub>(), LaunchCommand{});
  // A second identifier gives its own folder, so the path follows the identifier and not a fixed
  // name.
  EXPECT_EQ(other.data_dir().value(), home.path() / "data" / "org.example.other");
}

TEST(GtkAppHandle, OpensAddressesWithTheDesktopsDefaultHandler) {
  TempDir home;
  // The test later reads the opened address from the first line of this log. XDG_DATA_HOME and
  // XDG_CONFIG_HOME point into the temp home for the desktop's handler lookup.
  const auto log = install_fake_browser(home.path());
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  GtkAppHandle app("0.1.1", "app.playvane.launcher", std::make_shared<EventHub>(), LaunchCommand{});
  ASSERT_TRUE(app.open_url("https://example.invalid/device?code=ABCD-1234").ok());
  // The test waits up to kPageWait for the address to appear in the log, rather than expecting it
  // at once.
  EXPECT_EQ(wait_first_line(log, kPageWait), "https://example.invalid/device?code=ABCD-1234");
}

TEST(GtkAppHandle, AnAddressWithoutHandlerFailsWithGiosText) {
  TempDir home;
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home.path() / "none").c_str(), 1);
  GtkAppHandle app("0.1.1", "app.playvane.launcher", std::make_shared<EventHub>(), LaunchCommand{});
  // XDG_DATA_DIRS points at a folder inside the empty temp home, so no handler exists for this
  // scheme. open_url must fail with some error text.
  auto opened = app.open_url("nosuchscheme-playvane://x");
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(opened.error().empty());
}

}  // namespace
}  // namespace playvane::shell::testing
