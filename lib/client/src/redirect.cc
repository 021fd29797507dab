/*
 * Works out the origin of an address and builds the request for one redirect hop, with no network
 * access. origin_of uses libcurl's URL parser to reduce an address to scheme, host and port,
 * normalised so that two origins can be compared field by field. next_hop checks the Location
 * target's origin against the current request's and the first request's origins. It then copies
 * the current request and adjusts its address, headers, method and body.
 */
#include "redirect.h"

#include <cctype>

#include "curl_handles.h"

namespace playvane::client {

std::optional<Origin> origin_of(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto component = [&](CURLUPart what, unsigned flags) -> std::string {
    char* p = nullptr;
    // A part that is missing or cannot be read becomes an empty string rather than an error, so an
    // address with no port and no known default still gives an Origin.
    if (curl_url_get(u.get(), what, &p, flags) != CURLUE_OK || !p) return {};
    std::string s(p);
    curl_free(p);
    return s;
  };
  Origin o{component(CURLUPART_SCHEME, 0), component(CURLUPART_HOST, 0),
           component(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  // Casting through unsigned char keeps tolower defined for bytes above 127.
  for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<HttpRequest, NetworkError> next_hop(const HttpRequest& current, const Origin& first, int status,
                                           const std::string& location, const std::string& first_url) {
  const auto to = origin_of(location);
  if (!to || (to->scheme != "http" && to->scheme != "https"))
    return fail(NetworkError::redirect(first_url, "bad location"));
  // Never downgrade: a redirect from https to http would send the request in clear.
  const auto from = origin_of(current.url);
  if (!from || (from->scheme == "https" && to->scheme == "http"))
    return fail(NetworkError::redirect(first_url, "refusing a redirect from https to http"));

  HttpRequest next = current;
  next.url = location;
  // Credentials stay with the server they were meant for.
  if (*to != first) std::erase_if(next.headers, [](const HttpHeader& h) { return h.sensitive || h.credential; });
  // 307 and 308 keep the method and body, as does a 301 or 302 after anything but a POST, such as
  // a PUT.
  if (status == 303 || ((status == 301 || status == 302) && current.method == "POST")) {
    next.method = "GET";
    next.body.reset();
    // With the body gone, its type header goes too; it is matched by the lower-case name that
    // post_json sets.
    std::erase_if(next.headers, [](const HttpHeader& h) { return h.name == "content-type"; });
  }
  return next;
}

}  // namespace playvane::client
