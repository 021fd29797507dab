// The configuration is the one source of what it names: the shell's data folder and the engine's
// launcher-update checks take the identifier, the key and the signed-version rule from it.
#include <gtest/gtest.h>

#include "app_context.h"

namespace playvane::app::test {
namespace {

TEST(AppContext, HoldsTheProgramsSettings) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.product_name, "Playvane");
  EXPECT_EQ(context.version, "0.1.1");
  EXPECT_EQ(context.identifier, "app.playvane.launcher");
  EXPECT_EQ(context.updater_pubkey.size(), 152u);
  EXPECT_TRUE(context.require_signed_version);
  EXPECT_EQ(context.content_security_policy.size(), 97u);
}

TEST(AppContext, TheShellAndTheEngineUseWhatTheConfigurationNames) {
  AppContext context = build_app_context();
  // Values of another build of the program: each must come through as it is.
  context.identifier = "org.example.other-launcher";
  context.version = "9.8.7";
  context.updater_pubkey = "b3RoZXIga2V5";
  context.require_signed_version = false;

  const shell::ShellOptions shell = shell_options(context);
  EXPECT_EQ(shell.identifier, "org.example.other-launcher");
  EXPECT_EQ(shell.app_name, "Playvane");
  EXPECT_EQ(shell.version, "9.8.7");
  EXPECT_EQ(shell.window.label, "main");
  EXPECT_EQ(shell.window.width, 1120);
  EXPECT_EQ(shell.content_security_policy, context.content_security_policy);

  const engine::EngineOptions engine = engine_options(context);
  EXPECT_EQ(engine.launcher_updater.pubkey, "b3RoZXIga2V5");
  EXPECT_FALSE(engine.launcher_updater.require_signed_version);
  EXPECT_EQ(engine.launcher_updater.ca_file, "");  // the system's certificate store

  context.require_signed_version = true;
  EXPECT_TRUE(engine_options(context).launcher_updater.require_signed_version);
}

}  // namespace
}  // namespace playvane::app::test
