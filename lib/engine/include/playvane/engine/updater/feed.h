// Reading the launcher's update feed: one JSON document that announces the newest release.
//
//   {"version": "0.2.0", "notes": "…", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 .minisig text>"}}}
//
// The download is taken from `platforms` when the document has that object (the entry
// "<target>-<package kind>" first when a kind is given, then "<target>"), else from the
// top-level `url` and `signature`. Unknown members are ignored everywhere.
//
// Threading: pure functions over plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"
#include "playvane/engine/updater/semver.h"

namespace playvane::engine::updater {

// An update found in the feed: what it takes to download, verify and show it.
struct Update {
  std::string version_text;            // as the feed wrote it
  Version version;
  std::optional<std::string> notes;    // release notes as given
  std::optional<std::string> pub_date; // RFC 3339 text as given
  std::string url;                     // the download address
  std::string signature;               // base64 of the minisign signature file's text
  // The package kind of the `platforms` entry the download comes from ("deb" for the entry
  // "<target>-deb"); empty for the plain "<target>" entry or the top-level download, which is
  // the program file itself.
  std::string package_kind;
};

// Reads the feed. Errors: the JSON reader's text for broken JSON or wrong types; "the `version`
// field …" for a version that is not semantic; "the platform `{}` was not found in the response
// `platforms` object"; "the `url` field was not set on the updater response"; "the `signature`
// field was not set on the updater response"; "the `pub_date` field is not an RFC 3339 date".
Result<Update, core::MessageError> parse_feed(std::string_view json, std::string_view target,
                                              std::string_view package_kind = {});

// Whether `text` is an RFC 3339 date-time ("2026-01-02T03:04:05.123+01:00").
bool is_rfc3339(std::string_view text);

}  // namespace playvane::engine::updater
