// The program's own origin: the embedded page files served under the scheme "playvane".
//
// playvane://localhost/<path> answers the file <path> of the page bundle with its content type;
// the root path answers index.html. index.html carries the Content-Security-Policy header: the
// configured policy followed by "; script-src 'self' '<script hash>'".
//
// Threading: main thread (WebKit calls the handler there).
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "playvane/shell/page_bundle.h"

namespace playvane::shell {

inline constexpr std::string_view kPageScheme = "playvane";
inline constexpr std::string_view kPageOrigin = "playvane://localhost";
inline constexpr std::string_view kPageStart = "playvane://localhost/index.html";

// The policy sent with index.html.
std::string page_policy(std::string_view configured, std::string_view script_hash);

// The content type of a page file, by its name's extension ("application/octet-stream" when
// unknown).
std::string_view content_type_for(std::string_view path);

// Whether `uri` is a page of the program's own content.
bool is_own_content(std::string_view uri);

// Registers the scheme on `context`, serving `bundle`. The bundle is static data; the policy is
// copied.
void register_page_scheme(WebKitWebContext* context, const PageBundle& bundle, std::string policy);

}  // namespace playvane::shell
