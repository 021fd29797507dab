/*
 * Picks the launcher's data folder: an absolute XDG_DATA_HOME joined with the identifier, else
 * HOME/.local/share joined with it.
 */
#include "playvane/engine/app_handle.h"

#include <cstdlib>

namespace playvane::engine {

Result<std::filesystem::path, std::string> resolve_data_dir(const char* xdg_data_home, const char* home,
                                                            std::string_view identifier) {
  if (xdg_data_home != nullptr) {
    std::filesystem::path base(xdg_data_home);
    // A relative XDG_DATA_HOME is ignored and falls through to HOME.
    if (base.is_absolute()) return base / identifier;
  }
  if (home == nullptr || *home == '\0' || !std::filesystem::path(home).is_absolute()) {
    return fail(std::string("unknown path: no home folder to keep the launcher's data in"));
  }
  // With HOME=/home/u and identifier "app": /home/u/.local/share/app.
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

Result<std::filesystem::path, std::string> resolve_data_dir_from_env(std::string_view identifier) {
  return resolve_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), identifier);
}

}  // namespace playvane::engine
