/*
 * Tests parse_feed, which reads an update feed JSON and picks the download for one platform key
 * and an optional package kind, and is_rfc3339, which checks pub_date. When a platforms object is
 * present it alone decides url and signature, preferring the "<platform>-<kind>" entry and falling
 * back to the plain platform entry. Without it, the top-level url and signature are used. Unknown
 * fields are ignored, notes may be null, and each failure comes back as a text error naming the
 * field or the JSON position.
 */
#include "playvane/engine/updater/feed.h"

#include <gtest/gtest.h>

namespace playvane::engine::updater {
namespace {

// The unknown top-level array and the "extra" field inside the chosen entry are both ignored;
// version is parsed as a semantic version, so minor reads 2 from "0.2.0".
TEST(FeedTest, TakesTheDownloadOfThisSystemFromPlatforms) {
  auto u = parse_feed(R"({"version":"0.2.0","notes":"Faster.","pub_date":"2026-01-02T03:04:05Z",
    "platforms":{"darwin-aarch64":{"url":"https://x/mac","signature":"m"},
                 "linux-x86_64":{"url":"https://x/linux","signature":"l","extra":1}},
    "unknown":[1,2]})",
                      "linux-x86_64");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->version_text, "0.2.0");
  EXPECT_EQ(u->version.minor, 2u);
  EXPECT_EQ(u->notes, "Faster.");
  EXPECT_EQ(u->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(u->url, "https://x/linux");
  EXPECT_EQ(u->signature, "l");
}

// With kind "appimage" the key "linux-x86_64-appimage" exists and wins; with "deb" there is no
// "linux-x86_64-deb" key, so the plain entry is used and package_kind stays empty, being set only
// when a kind-specific entry matched.
TEST(FeedTest, PrefersTheEntryOfThePackageKind) {
  const char* feed = R"({"version":"0.2.0","platforms":{
    "linux-x86_64":{"url":"https://x/plain","signature":"p"},
    "linux-x86_64-appimage":{"url":"https://x/appimage","signature":"a"}}})";
  EXPECT_EQ(parse_feed(feed, "linux-x86_64", "appimage")->url, "https://x/appimage");
  EXPECT_EQ(parse_feed(feed, "linux-x86_64", "deb")->url, "https://x/plain");
  EXPECT_EQ(parse_feed(feed, "linux-x86_64")->url, "https://x/plain");
  // The update says which kind of download it took, so that it is installed the right way.
  EXPECT_EQ(parse_feed(feed, "linux-x86_64", "appimage")->package_kind, "appimage");
  EXPECT_EQ(parse_feed(feed, "linux-x86_64", "deb")->package_kind, "");
  EXPECT_EQ(parse_feed(R"({"version":"0.2.0","url":"u","signature":"s"})", "linux-x86_64", "deb")->package_kind, "");
}

// A prerelease version is accepted; a JSON null notes and an absent pub_date both leave their
// optionals empty.
TEST(FeedTest, TakesTopLevelFieldsWithoutPlatforms) {
  auto u = parse_feed(R"({"version":"1.0.0-rc.1","url":"https://x/top","signature":"s","notes":null})",
                      "linux-x86_64");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->url, "https://x/top");
  EXPECT_EQ(u->signature, "s");
  EXPECT_FALSE(u->notes.has_value());
  EXPECT_FALSE(u->pub_date.has_value());
}

// Lookup order shows in the messages: the platform entry (or the top-level fields) first, then url
// before signature, so an entry missing both reports url; JSON-level errors carry the parser's
// line and column.
TEST(FeedTest, FieldErrors) {
  const struct {
    const char* feed;
    const char* error;
  } cases[] = {
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      // platforms decides even when top-level fields are there too
      {R"({"version":"0.2.0","url":"u","signature":"s","platforms":{}})",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"u"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.0"})", "the `url` field was not set on the updater response"},
      {R"({"url":"u","signature":"s"})", "missing field `version` at line 1 column 27"},
      {R"({"version":2,"url":"u","signature":"s"})",
       "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"version":"v0.2.0","url":"u","signature":"s"})",
       "the `version` field: invalid semantic version \"v0.2.0\": unexpected character in the major version number"},
      {R"({"version":"0.2.0","url":"u","signature":"s","pub_date":"yesterday"})",
       "the `pub_date` field is not an RFC 3339 date"},
      {R"({"version":"0.2.0","url":"u","signature":"s","platforms":[]})",
       "invalid type: sequence, expected a map at line 1 column 58"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Every case uses the "linux-x86_64" platform with no package kind.
  for (const auto& c : cases) {
    auto u = parse_feed(c.feed, "linux-x86_64");
    ASSERT_FALSE(u.ok()) << c.feed;
    EXPECT_EQ(u.error().text(), c.error) << c.feed;
  }
}

// Accepted forms include lowercase t and z, fractional seconds, a leap second of 60, a numeric
// offset and a space instead of T; rejected ones lack the time or zone, go out of range, have an
// empty fraction, an offset without a colon, or trailing text.
TEST(FeedTest, Rfc3339Dates) {
  for (const char* good : {"2026-01-02T03:04:05Z", "2026-01-02t03:04:05.123456z", "2026-12-31T23:59:60+01:00",
                           "2026-01-02 03:04:05-08:30"}) {
    EXPECT_TRUE(is_rfc3339(good)) << good;
  }
  for (const char* bad : {"2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z", "2026-01-02T24:00:00Z",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0100", "2026-01-02T03:04:05Zjunk"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace playvane::engine::updater
