// Following one redirect hop safely. Pure: no network.
//
// Rules: only http and https; never from https to http; a hop that leaves the origin of the first
// request (scheme, host or port) drops every header marked sensitive or credential; 303, and 301
// or 302 after a POST, become a GET without body.
#pragma once

#include <optional>
#include <string>

#include "playvane/client/http_client.h"

namespace playvane::client {

struct Origin {
  std::string scheme, host, port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Scheme, lower-case host and port (the scheme's default when none is written); none when the
// address does not parse.
std::optional<Origin> origin_of(const std::string& url);

bool is_redirect_status(int status);

// The request for the next hop, or the reason the redirect is refused.
Result<HttpRequest, NetworkError> next_hop(const HttpRequest& current, const Origin& first, int status,
                                           const std::string& location, const std::string& first_url);

}  // namespace playvane::client
