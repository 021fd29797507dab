/*
 * Decides which feed address the updater uses and checks it. The environment variable overrides
 * the built-in default, then check_url and require_https judge the chosen text. Both checks first
 * strip the same outer characters with trim_address, so they judge the same address.
 */
#include "playvane/engine/updater/feed_address.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "playvane/core/text.h"
#include "playvane/engine/updater/updater_config.h"

namespace playvane::engine::updater {
namespace {

// Unicode White_Space, as "blank" is meant for text typed into a variable.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Walks the text one code point at a time. A byte sequence that doesn't decode (n == 0) makes the
// text count as not blank.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c = 0;
    const auto n = core::decode_utf8(text, i, c);
    if (n == 0 || !is_white_space(c)) return false;
    i += n;
  }
  return true;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// "scheme:" at the start: a letter, then letters, digits, '+', '-' or '.'.
bool has_scheme(std::string_view a) {
  if (a.empty() || !std::isalpha(static_cast<unsigned char>(a[0]))) return false;
  for (std::size_t i = 1; i < a.size(); ++i) {
    const auto c = static_cast<unsigned char>(a[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<std::string> feed_address_from(const char* variable) {
  // An unset or non-UTF-8 variable falls back to the built-in address. Only a valid value made
  // solely of White_Space characters, an empty one included, yields no address at all.
  if (variable == nullptr || !core::is_valid_utf8(variable)) return std::string(kDefaultFeedUrl);
  if (is_blank(variable)) return std::nullopt;
  return std::string(variable);
}

std::optional<std::string> launcher_update_url() {
  return feed_address_from(std::getenv("PLAYVANE_LAUNCHER_UPDATE_URL"));
}

// Drops every byte up to 0x20 (ASCII controls and space) from both ends. Inner ones are left for
// check_url to judge.
std::string_view trim_address(std::string_view a) {
  while (!a.empty() && static_cast<unsigned char>(a.front()) <= 0x20) a.remove_prefix(1);
  while (!a.empty() && static_cast<unsigned char>(a.back()) <= 0x20) a.remove_suffix(1);
  return a;
}

Status<core::MessageError> check_url(std::string_view address) {
  const std::string a(trim_address(address));
  if (a.empty()) return fail(core::MessageError("empty host"));
  // libcurl is given no base URL, so a text without a scheme is refused here with that reason.
  if (!has_scheme(a)) return fail(core::MessageError("relative URL without a base"));
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return fail(core::MessageError("out of memory"));
  // CURLU_NON_SUPPORT_SCHEME lets any well-formed scheme through; require_https is the check that
  // narrows it.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, a.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    // The first letter of libcurl's message is lowercased so it reads as part of a chained error.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail(core::MessageError(std::move(why)));
  }
  return {};
}

Status<core::MessageError> require_https(std::string_view address) {
  const auto a = trim_address(address);
  const auto colon = a.find(':');
  if (colon == std::string_view::npos || lower(std::string(a.substr(0, colon))) != "https") {
    return fail(core::MessageError("The configured updater endpoint must use a secure protocol like `https`."));
  }
  return {};
}

}  // namespace playvane::engine::updater
