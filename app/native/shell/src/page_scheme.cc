/*
 * Serves the page's files from the embedded GResource under a custom URI scheme, keyed by the
 * bundle prefix followed by the request path. The Content-Security-Policy header is sent with
 * index.html only, and each file's content type comes from its ending. register_page_scheme hands
 * WebKit a Served record that WebKit deletes through the destroy notifier. is_own_content tells
 * navigation and bridge checks whether an address lies inside this scheme's origin.
 */
#include "page_scheme.h"

#include <libsoup/soup.h>

#include <array>
#include <utility>

#include "playvane/shell/gobject_ptr.h"

namespace playvane::shell {
namespace {

// Copies of the bundle and the policy, so they live as long as the scheme registration does.
struct Served {
  PageBundle bundle;
  std::string policy;
};

// The endings are tried in order, and the first match wins.
constexpr auto kTypes = std::to_array<std::pair<std::string_view, std::string_view>>({
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain; charset=utf-8"},
});

void fail_request(WebKitURISchemeRequest* request, GQuark domain, int code, const std::string& text) {
  GPtr<GError, g_error_free> error(g_error_new_literal(domain, code, text.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& served = *static_cast<const Served*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // For example, "" and "/" both become "/index.html", giving the key
  // "/app/playvane/pages/<name>/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  // Resource paths have no "." or ".." parts; a request holding them simply finds nothing.
  const std::string key = served.bundle.prefix + path;

  GPtr<GError, g_error_free> error;
  GError* raw = nullptr;
  GPtr<GBytes, g_bytes_unref> bytes(
      g_resource_lookup_data(served.bundle.resource, key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
  // The lookup error is owned by a GPtr only so that it is freed; the page gets its own not-found
  // error instead.
  error.reset(raw);
  if (!bytes) {
    fail_request(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file " + path);
    return;
  }

  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  const std::string type(content_type_for(path));
  // The content type is set on the response and also repeated in the HTTP headers.
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // Only the document gets the policy; this includes a request for "/", which was mapped to
  // index.html above.
  if (path == "/index.html") soup_message_headers_append(headers, "Content-Security-Policy", served.policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// For example, "default-src 'self'" with hash "sha256-X" gives "default-src 'self'; script-src
// 'self' 'sha256-X'".
std::string page_policy(std::string_view configured, std::string_view script_hash) {
  return std::string(configured) + "; script-src 'self' '" + std::string(script_hash) + "'";
}

std::string_view content_type_for(std::string_view path) {
  for (const auto& [ending, type] : kTypes) {
    if (path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

bool is_own_content(std::string_view uri) {
  // The origin must be followed by nothing or by '/', so a longer host that merely begins with the
  // origin's text is not own content.
  return uri.starts_with(kPageOrigin) &&
         (uri.size() == kPageOrigin.size() || uri[kPageOrigin.size()] == '/');
}

void register_page_scheme(WebKitWebContext* context, const PageBundle& bundle, std::string policy) {
  auto* served = new Served{bundle, std::move(policy)};
  webkit_web_context_register_uri_scheme(
      context, std::string(kPageScheme).c_str(), serve, served,
      [](gpointer data) { delete static_cast<Served*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme is marked secure and CORS-enabled, so pages loaded from it are treated as a secure
  // origin and may use cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
}

}  // namespace playvane::shell
