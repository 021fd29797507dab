// The page files embedded in the program by playvane_pack_page (cmake/PackPage.cmake).
#pragma once

#include <gio/gio.h>

#include <string>

namespace playvane::shell {

struct PageBundle {
  // The compiled resource bundle; static data of the program, never freed.
  GResource* resource = nullptr;
  // Where the page's folder sits inside `resource` ("/app/playvane/pages/<name>").
  std::string prefix;
  // The page script's hash source for the script-src directive: "sha256-" and the base64 of the
  // script's SHA-256 digest, computed when the page was packed.
  std::string script_hash;
};

}  // namespace playvane::shell
