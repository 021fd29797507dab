/*
 * Reads the updater's JSON answer into an Update. json::parse fills a FeedDocument using the
 * json_record field lists below. parse_feed then checks the version and pub_date, picks the
 * download url and signature, and moves the fields across. When the answer has a `platforms`
 * object, the url and signature come only from the entry chosen for this target; otherwise the
 * top-level ones are used. is_rfc3339 is the date check applied to pub_date.
 */
#include "playvane/engine/updater/feed.h"

#include <map>

#include "playvane/core/json.h"

namespace playvane::engine::updater {
namespace {

// One value of the `platforms` object. Either field may be missing here; parse_feed requires them
// only after an entry has been chosen.
struct PlatformEntry {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

struct FeedDocument {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// The pointer argument is never read; it only selects the overload for PlatformEntry, which is
// also needed for the map inside FeedDocument.
const json::Record<PlatformEntry>& json_record(const PlatformEntry*) {
  static const auto record = json::Record<PlatformEntry>("PlatformEntry")
                                 .optional("url", &PlatformEntry::url)
                                 .optional("signature", &PlatformEntry::signature);
  return record;
}

const json::Record<FeedDocument>& json_record(const FeedDocument*) {
  static const auto record = json::Record<FeedDocument>("RemoteRelease")
                                 .required("version", &FeedDocument::version)
                                 .optional("notes", &FeedDocument::notes)
                                 .optional("pub_date", &FeedDocument::pub_date)
                                 .optional("platforms", &FeedDocument::platforms)
                                 .optional("url", &FeedDocument::url)
                                 .optional("signature", &FeedDocument::signature);
  return record;
}

// Gives false when the n characters from `at` run past the end, so a true answer also proves those
// positions exist for later indexing.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Use only on spans that digits() has accepted. The fields are two or four digits long, so the sum
// stays far from overflow.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

// Positions are fixed: year 0–3, '-' at 4, month 5–6, '-' at 7, day 8–9, separator at 10, hh
// 11–12, ':' at 13, mm 14–15, ':' at 16, ss 17–18. The shortest valid text ends with 'Z' at 19,
// which is why 20 is the minimum size.
bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return false;
  const int month = number(s, 5, 2), day = number(s, 8, 2);
  // Only ranges are checked here. A second of 60 is let through, as RFC 3339 allows for leap
  // seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
  std::size_t i = 19;
  // A '.' must be followed by at least one digit, and any number of digits is taken.
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The offset must be exactly sign, hh, ':', mm and must end the text. For example, with no
    // fraction (i = 19), '+hh:mm' requires a total size of 25.
    return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
           number(s, i + 1, 2) <= 23 && number(s, i + 4, 2) <= 59;
  }
  return false;
}

Result<Update, core::MessageError> parse_feed(std::string_view json, std::string_view target,
                                              std::string_view package_kind) {
  auto doc = json::parse<FeedDocument>(json);
  if (!doc.ok()) return fail(core::MessageError(doc.error().text()));

  Update update;
  update.version_text = doc->version;
  auto version = parse_version(doc->version);
  // The parse error is wrapped so the message names the field that failed.
  if (!version.ok()) return fail(std::move(version).error().context("the `version` field"));
  update.version = std::move(version).value();
  update.notes = std::move(doc->notes);
  // pub_date is only validated; the original text is what gets stored.
  if (doc->pub_date && !is_rfc3339(*doc->pub_date))
    return fail(core::MessageError("the `pub_date` field is not an RFC 3339 date"));
  update.pub_date = std::move(doc->pub_date);

  std::optional<std::string> url = std::move(doc->url);
  std::optional<std::string> signature = std::move(doc->signature);
  // With a platforms object, the chosen entry's url and signature replace the top-level ones, even
  // when the entry lacks them.
  if (doc->platforms) {
    const auto& platforms = *doc->platforms;
    auto it = platforms.end();
    // The specific key is tried first. For example, target 'linux-x86_64' with kind 'deb' looks up
    // 'linux-x86_64-deb'. Only that hit records package_kind; a miss, or an empty kind, falls back
    // to the bare target key.
    if (!package_kind.empty()) it = platforms.find(std::string(target) + "-" + std::string(package_kind));
    if (it != platforms.end()) update.package_kind = std::string(package_kind);
    else it = platforms.find(std::string(target));
    if (it == platforms.end()) {
      return fail(core::MessageError("the platform `" + std::string(target) +
                                     "` was not found in the response `platforms` object"));
    }
    url = it->second.url;
    signature = it->second.signature;
  }
  // Both values must be present after selection, whichever source they came from.
  if (!url) return fail(core::MessageError("the `url` field was not set on the updater response"));
  if (!signature)
    return fail(core::MessageError("the `signature` field was not set on the updater response"));
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  return update;
}

}  // namespace playvane::engine::updater
