// The launcher's two files of its own in its data folder: settings.json (`Settings`) and
// session.json (`Session`), their JSON forms, defaults and normalisation.
//
// Threading: plain values and pure functions; `default_settings` reads the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/core/json.h"
#include "playvane/core/result.h"

namespace playvane::engine {

// The service address used when neither settings.json nor PLAYVANE_API gives one.
inline constexpr std::string_view kBuiltinServerAddress = "https://api.playvane.app";

struct Settings {
  std::string api_url;
  std::vector<std::string> libraries;  // the first is the default library
  std::uint64_t check_interval_secs = 60;
  bool auto_download = true;

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Session {
  std::string api;    // the server address the token belongs to
  std::string token;  // the bearer credential; never logged or shown
  std::string email;
  std::string name;

  friend bool operator==(const Session&, const Session&) = default;
};

enum class SettingsField { ApiUrl, Libraries, CheckIntervalSecs, AutoDownload };

// PLAYVANE_API (read at each call; a value that is not valid UTF-8 counts as unset, an empty one
// is taken as it is) or the built-in address; no libraries; 60 s; automatic downloads on.
Settings default_settings();
// Interval clamped to 30..120, the address trimmed of white space and then of every trailing '/',
// repeated libraries dropped (exact text comparison, first kept).
Settings normalize_settings(Settings settings);
// `text` without leading and trailing Unicode White_Space (bytes that are not UTF-8 count as text).
std::string trim_unicode_space(std::string_view text);
// The key matcher of the settings record: exact and case-sensitive.
std::optional<SettingsField> settings_field(std::string_view key);

// Reads a settings document: an object (missing keys take `default_settings`, unknown keys are
// skipped) or an array of at most four values in key order. Messages name "struct Settings".
Result<Settings, json::Error> parse_settings(std::string_view text);
// Reads one settings value from a reader positioned at it (the command layer's argument reader).
bool read_settings(json::Reader& reader, Settings& out);
// Pretty JSON, two-space indent, no final newline.
std::string settings_json(const Settings& settings);

// Reads session.json's text: a Session, or none for the JSON value null. Messages name
// "struct Session".
Result<std::optional<Session>, json::Error> parse_session(std::string_view text);
std::string session_json(const Session& session);

const json::Record<Settings>& json_record(const Settings*);
const json::Record<Session>& json_record(const Session*);

}  // namespace playvane::engine
