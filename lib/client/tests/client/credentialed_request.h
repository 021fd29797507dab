// A request carrying both credentials the client must keep on their own server, and one header
// that may follow a redirect anywhere.
#pragma once

#include <string>

#include "playvane/client/http_client.h"

namespace playvane::client {

inline HttpRequest credentialed(std::string url, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.set_header("authorization", "Bearer secret", /*sensitive=*/true);
  r.set_header("x-playvane-grant", "grant", false, /*credential=*/true);
  r.set_header("accept", "*/*");
  return r;
}

}  // namespace playvane::client
