// Construction, the content host address and request building.
#include "playvane/client/remote_client.h"

#include <cstdlib>


namespace playvane::client {
namespace {

// Unicode white space, as UTF-8 sequences; the content host text comes from the service.
std::size_t leading_space(std::string_view s) {
  // These are the Unicode white-space characters outside ASCII, as UTF-8 strings; leading_space
  // gives the byte length of the one at the front of s, or 0 when there is none.
  static constexpr std::string_view kMulti[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
      "\u3000"};
  if (s.empty()) return 0;
  const char c = s.front();
  // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return, one
  // byte each.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto m : kMulti)
    if (s.starts_with(m)) return m.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  const char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // A multi-byte sequence ends here when it starts at most 3 bytes back.
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    // A one-byte space was handled above, so only 2- and 3-byte tails are tried. For example,
    // U+3000 is three bytes, so with n = 3 leading_space returns 3 and the whole sequence is
    // removed in one step.
    if (leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::shared_ptr<RemoteClient>, core::MessageError> RemoteClient::create(std::string_view server_address,
                                                                               ClientOptions options) {
  HttpOptions http;
  http.user_agent = launcher_user_agent(options.launcher_version);
  http.connect_timeout = options.connect_timeout;
  http.request_timeout = options.request_timeout;
  auto built = HttpClient::create(std::move(http));
  if (!built.ok()) return fail(std::move(built).error());
  std::string api(strip_trailing_slashes(server_address));
  return std::shared_ptr<RemoteClient>(
      new RemoteClient(std::move(api), std::move(options), std::move(built).value()));
}

// When throttle_from_env is set, the environment alone decides, even if throttle_bps is also set.
// An unset, empty, non-numeric or zero value then gives no Throttle. Both routes only ever pass a
// nonzero rate, which reserve divides by.
static std::unique_ptr<Throttle> make_throttle(const ClientOptions& o) {
  std::optional<std::uint64_t> bps;
  if (o.throttle_from_env) {
    bps = parse_throttle_bps(std::getenv("PLAYVANE_THROTTLE_BPS"));
  } else if (o.throttle_bps != 0) {
    bps = o.throttle_bps;
  }
  return bps ? std::make_unique<Throttle>(*bps) : nullptr;
}

RemoteClient::RemoteClient(std::string api, ClientOptions options, std::unique_ptr<HttpClient> http)
    : api_(std::move(api)),
      options_(std::move(options)),
      http_(std::move(http)),
      throttle_(make_throttle(options_)),
      cdn_(api_ + "/cdn") {}

RemoteClient::~RemoteClient() = default;

std::string RemoteClient::cdn_base() const {
  // A shared lock lets many readers run at once; returning a copy means no caller holds a
  // reference into cdn_ while set_cdn_base replaces it.
  std::shared_lock lock(cdn_mutex_);
  return cdn_;
}

void RemoteClient::set_cdn_base(std::optional<std::string_view> value) const {
  std::string next = api_ + "/cdn";
  if (value) {
    const auto trimmed = trim_unicode_space(*value);
    if (!trimmed.empty()) next = std::string(strip_trailing_slashes(trimmed));
  }
  std::unique_lock lock(cdn_mutex_);
  cdn_ = std::move(next);
}

HttpRequest RemoteClient::get(std::string url) const {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

HttpRequest RemoteClient::post_json(std::string_view path, std::optional<std::string_view> bearer,
                                    std::string json_body) const {
  HttpRequest r;
  r.method = "POST";
  r.url = api_ + std::string(path);
  r.set_header("origin", api_);
  r.set_header("content-type", "application/json");
  // Marking it sensitive makes next_hop drop it on any redirect that leaves the first request's
  // origin.
  if (bearer) r.set_header("authorization", "Bearer " + std::string(*bearer), /*sensitive=*/true);
  r.body = std::move(json_body);
  return r;
}

Result<HttpReply, ClientError> RemoteClient::send(const HttpRequest& request, const CancelFlag* cancel) const {
  return http_->send(request, cancel);
}

}  // namespace playvane::client
