/*
 * Checks the shell's command permissions. It covers the grant from allowed_shell_commands and the
 * verdict of check_shell_command for a name, a window label and whether the caller is the page's
 * own content. It also checks which names count as shell commands.
 */
#include "permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace playvane::shell {
namespace {

TEST(Permissions, TheGrantHoldsNinetyTwoCommandsOfNineModules) {
  std::set<std::string_view> names, modules;
  for (std::string_view name : allowed_shell_commands()) {
    names.insert(name);
    // The module is the text before the first '|'. A name without '|' would count whole, since
    // find gives npos and substr then takes everything.
    modules.insert(name.substr(0, name.find('|')));
  }
  // The set drops duplicates, so this counts distinct names.
  EXPECT_EQ(names.size(), 92u);
  EXPECT_EQ(modules, (std::set<std::string_view>{"app", "event", "image", "menu", "path", "resources", "tray",
                                                  "webview", "window"}));
}

TEST(Permissions, ShellCommandChecks) {
  struct Case {
    const char* name;
    const char* label;
    bool own_content;
    bool allowed;
  };
  const Case cases[] = {
      {"event|listen", "main", true, true},
      {"event|unlisten", "main", true, true},
      {"window|title", "main", true, true},
      // Opener, dialogs and updater are reached only through the program's own commands.
      {"opener|open_url", "main", true, false},
      {"dialog|open", "main", true, false},
      {"updater|check", "main", true, false},
      {"event|listen", "other", true, false},
      {"event|listen", "main", false, false},
      {"event|Listen", "main", true, false},
  };
  for (const auto& c : cases) {
    // An empty optional means allowed; otherwise it holds the refusal text. By the table, a
    // command must be granted, spelled in its exact letter case, and come from the window labelled
    // main showing its own content.
    const auto refused = check_shell_command(c.name, c.label, c.own_content);
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.name << " in " << c.label;
    if (refused) {
      EXPECT_EQ(*refused, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

// Per these cases, only names with a module prefix are shell commands. Plain names such as
// get_snapshot are not.
TEST(Permissions, OnlyNamesWithAModuleAreShellCommands) {
  EXPECT_TRUE(is_shell_command("event|listen"));
  EXPECT_FALSE(is_shell_command("get_snapshot"));
  EXPECT_FALSE(is_shell_command("pick_folder"));
}

}  // namespace
}  // namespace playvane::shell
