#include "app_context.h"

#include "playvane/engine/app_handle.h"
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

}  // namespace playvane::app
