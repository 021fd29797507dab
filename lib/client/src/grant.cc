// The access grant: decoding the token's readable first segment and caching it.
#include <mutex>

#include "playvane/client/remote_client.h"

namespace playvane::client {
namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;  // a lone last character holds no whole byte
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;  // '=' included: the form has no fill characters
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over carry no data and must be zero, so every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<Grant> decode_grant(std::string_view token) {
  const auto dot = token.find('.');
  const auto first = token.substr(0, dot);
  const auto bytes = decode_base64url(first);
  if (!bytes) return std::nullopt;
  auto payload = json::parse<GrantPayload>(*bytes);
  if (!payload.ok()) return std::nullopt;
  return Grant{std::string(token), std::move(payload->games), payload->exp};
}

void RemoteClient::set_grant(std::optional<std::string_view> token) const {
  std::shared_ptr<const Grant> next;
  if (token) {
    if (auto g = decode_grant(*token)) next = std::make_shared<const Grant>(std::move(*g));
  }
  std::unique_lock lock(grant_mutex_);
  grant_.swap(next);
  lock.unlock();
  // The old grant (if this was its last holder) is freed outside the lock.
}

std::shared_ptr<const Grant> RemoteClient::current_grant() const {
  std::shared_lock lock(grant_mutex_);
  return grant_;
}

HttpRequest RemoteClient::with_grant_header(HttpRequest request) const {
  if (auto g = current_grant()) {
    request.set_header("x-playvane-grant", g->token, /*sensitive=*/false, /*credential=*/true);
  }
  return request;
}

bool RemoteClient::grant_covers(std::string_view slug, std::string_view branch) const {
  const auto g = current_grant();
  if (!g) return false;
  const auto game = g->games.find(std::string(slug));
  return game != g->games.end() && game->second.contains(std::string(branch));
}

}  // namespace playvane::client
