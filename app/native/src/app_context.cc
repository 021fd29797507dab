/*
 * Builds the program's fixed configuration from constants and copies the parts that the shell and
 * the engine need into their own option records.
 */
#include "app_context.h"

#include "playvane/engine/app_handle.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/updater/updater_config.h"
#include "playvane_page/page.h"

namespace playvane::app {

AppContext build_app_context() {
  AppContext context;
  context.product_name = "Playvane";
  context.version = "0.1.1";
  context.identifier = std::string(engine::kAppIdentifier);
  context.description = "Playvane desktop launcher";
  context.window = shell::WindowOptions{"main", "Playvane", 1120, 720, 820, 560};
  context.content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";
  context.page = shell::playvane_page();
  context.updater_pubkey = std::string(engine::updater::kUpdaterPubkey);
  context.require_signed_version = engine::updater::kRequireSignedVersion;
  return context;
}

// Copies the name, version, identifier, window, policy and page. The description and the updater
// settings do not reach the shell.
shell::ShellOptions shell_options(const AppContext& context) {
  shell::ShellOptions options;
  options.app_name = context.product_name;
  options.version = context.version;
  options.identifier = context.identifier;
  options.window = context.window;
  options.content_security_policy = context.content_security_policy;
  options.page = context.page;
  return options;
}

// Sets only the updater's key and its signed-version flag; every other EngineOptions member keeps
// its default value.
engine::EngineOptions engine_options(const AppContext& context) {
  engine::EngineOptions options;
  options.launcher_updater.pubkey = context.updater_pubkey;
  options.launcher_updater.require_signed_version = context.require_signed_version;
  return options;
}

}  // namespace playvane::app
