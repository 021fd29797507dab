/*
 * Defines the JSON form of the settings and the session, and the defaults and normalization
 * applied to settings. parse_settings starts from default_settings, so absent keys keep the
 * environment or built-in server address; normalize_settings then clamps, trims and deduplicates.
 * settings_field maps a key name to its field.
 */
#include "playvane/engine/settings.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "playvane/core/text.h"

namespace playvane::engine {

const json::Record<Settings>& json_record(const Settings*) {
  // Every key is optional: a missing one keeps the value the reader started from, which
  // parse_settings sets to default_settings().
  static const auto record = json::Record<Settings>("Settings")
                                 .optional("api_url", &Settings::api_url)
                                 .optional("libraries", &Settings::libraries)
                                 .optional("check_interval_secs", &Settings::check_interval_secs)
                                 .optional("auto_download", &Settings::auto_download);
  return record;
}

const json::Record<Session>& json_record(const Session*) {
  static const auto record = json::Record<Session>("Session")
                                 .required("api", &Session::api)
                                 .required("token", &Session::token)
                                 .required("email", &Session::email)
                                 .required("name", &Session::name);
  return record;
}

Settings default_settings() {
  Settings s;
  const char* env = std::getenv("PLAYVANE_API");
  // PLAYVANE_API is used only when it is set and is valid UTF-8; otherwise the built-in address is
  // used.
  if (env != nullptr && core::is_valid_utf8(env)) {
    s.api_url = env;
  } else {
    s.api_url = std::string(kBuiltinServerAddress);
  }
  return s;
}

namespace {

// Unicode White_Space code points.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
  // The first and last code points that are not white space; invalid bytes count as text.
  std::size_t first_kept = text.size();
  std::size_t after_last_kept = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = core::decode_utf8(text, at, cp);
    const bool space = len != 0 && is_unicode_space(cp);
    // Undecodable bytes advance one byte and count as kept text, so they are never trimmed.
    if (len == 0) len = 1;
    if (!space) {
      if (first_kept == text.size()) first_kept = at;
      // after_last_kept moves past every non-space code point, so trailing spaces fall outside it;
      // e.g. "  ab " gives first_kept 2, after_last_kept 4, result "ab".
      after_last_kept = at + len;
    }
    at += len;
  }
  // Input that is empty or all white space gives an empty string.
  if (first_kept == text.size()) return {};
  return std::string(text.substr(first_kept, after_last_kept - first_kept));
}

Settings normalize_settings(Settings s) {
  // The check interval is clamped to 30–120 seconds: 10 becomes 30, and 600 becomes 120.
  s.check_interval_secs = std::clamp<std::uint64_t>(s.check_interval_secs, 30, 120);
  std::string url = trim_unicode_space(s.api_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  s.api_url = std::move(url);
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (auto& lib : s.libraries) {
    // Keeps the first copy of each exactly equal library string, in order; equal paths spelled
    // differently both stay.
    if (seen.insert(lib).second) kept.push_back(std::move(lib));
  }
  s.libraries = std::move(kept);
  return s;
}

std::optional<SettingsField> settings_field(std::string_view key) {
  if (key == "api_url") return SettingsField::ApiUrl;
  if (key == "libraries") return SettingsField::Libraries;
  if (key == "check_interval_secs") return SettingsField::CheckIntervalSecs;
  if (key == "auto_download") return SettingsField::AutoDownload;
  return std::nullopt;
}

bool read_settings(json::Reader& reader, Settings& out) {
  // Resets out first, so a read fills only the keys present over the defaults.
  out = default_settings();
  return json_record(static_cast<const Settings*>(nullptr)).read(reader, out);
}

Result<Settings, json::Error> parse_settings(std::string_view text) {
  json::Reader reader(text);
  Settings s;
  // A failed read or a failed finish() both return the reader's error.
  if (!read_settings(reader, s) || !reader.finish()) return fail(reader.error());
  return s;
}

std::string settings_json(const Settings& settings) {
  return json::to_json(settings, json::Writer::Style::Pretty);
}

Result<std::optional<Session>, json::Error> parse_session(std::string_view text) {
  return json::parse<std::optional<Session>>(text);
}

std::string session_json(const Session& session) {
  return json::to_json(session, json::Writer::Style::Pretty);
}

}  // namespace playvane::engine
