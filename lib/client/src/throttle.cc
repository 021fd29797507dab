// The download budget: one shared clock that every completed chunk body moves forward.
#include <cmath>
#include <cstring>

#include "playvane/client/remote_client.h"

namespace playvane::client {

Throttle::Throttle(std::uint64_t bps) : bps_(bps), next_(std::chrono::steady_clock::now()) {}

// Each call books bytes/bps of time after the later of now and the end of the last booking, and
// returns when its booking ends. For example, at 1,000,000 bps two back-to-back 500,000-byte calls
// return about now+0.5 s and now+1 s. Idle time is never banked, since the start is never before
// now.
std::chrono::steady_clock::time_point Throttle::reserve(std::uint64_t bytes) {
  const auto share = std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::llround(static_cast<double>(bytes) / static_cast<double>(bps_) * 1e9)));
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const auto start = std::max(now, next_);
  next_ = start + share;
  return next_;
}

// Accepts one optional '+' followed only by decimal digits. For example, "+2048" gives 2048. Null,
// empty, zero, any other character, or a value above UINT64_MAX gives nothing; the check before
// each step catches the overflow before it happens.
std::optional<std::uint64_t> parse_throttle_bps(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace playvane::client
