/*
 * Tests how the launcher's update feed address is chosen and checked. feed_address_from maps a raw
 * environment value to an address, and launcher_update_url applies it to the live process
 * environment. check_url returns the URL parser's own message for a bad address, and require_https
 * refuses every scheme but https. An unset or non-UTF-8 value falls back to kDefaultFeedUrl, a
 * value that is only whitespace gives no address at all, and any other value passes through
 * untrimmed.
 */
#include "playvane/engine/updater/feed_address.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "playvane/engine/updater/updater_config.h"

namespace playvane::engine::updater {
namespace {

// Each row pairs a raw value with the expected result; a blank value, Unicode spaces included,
// gives nullopt instead of the built-in address.
TEST(FeedAddressTest, ChoosesFromTheVariable) {
  const std::string builtin(kDefaultFeedUrl);
  const struct {
    const char* value;  // null: unset
    std::optional<std::string> address;
  } cases[] = {
      {nullptr, builtin},
      {"\xff\xfe", builtin},  // not UTF-8
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xc2\xa0\xe3\x80\x80", std::nullopt},  // no-break space, ideographic space
      {" https://example.test/feed.json ", " https://example.test/feed.json "},  // not trimmed
      {"http://example.test/feed.json", "http://example.test/feed.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_address_from(c.value), c.address) << (c.value ? c.value : "(unset)");
  }
}

// setenv and unsetenv change the whole process environment, so the variable is removed again
// before the last checks, which also confirm the built-in address passes require_https.
TEST(FeedAddressTest, ReadsTheEnvironment) {
  ::setenv("PLAYVANE_LAUNCHER_UPDATE_URL", "   ", 1);
  EXPECT_EQ(launcher_update_url(), std::nullopt);
  ::setenv("PLAYVANE_LAUNCHER_UPDATE_URL", "https://feed.test/latest.json", 1);
  EXPECT_EQ(launcher_update_url(), "https://feed.test/latest.json");
  ::unsetenv("PLAYVANE_LAUNCHER_UPDATE_URL");
  EXPECT_EQ(launcher_update_url(), std::string(kDefaultFeedUrl));
  EXPECT_TRUE(require_https(kDefaultFeedUrl).ok());
  EXPECT_TRUE(kDefaultFeedUrl.ends_with("/launcher/latest.json"));
}

// check_url accepts surrounding whitespace and any scheme, http and ftp included; the scheme rule
// is enforced only by require_https.
TEST(FeedAddressTest, UrlCheckGivesTheParsersMessage) {
  for (const char* good : {"https://example.test/a.json", "  https://example.test/a.json\t", "http://127.0.0.1:8080/x",
                           "ftp://example.test/"}) {
    EXPECT_TRUE(check_url(good).ok()) << good;
  }
  const struct {
    const char* address;
    const char* message;
  } bad[] = {
      {"not a url", "relative URL without a base"},
      {"/launcher/latest.json", "relative URL without a base"},
      {"   ", "empty host"},
      {"https://", "no host part in the URL"},
      {"https://exa mple.test/", "bad hostname"},
      {"https://example.test:99999/", "port number was not a decimal number between 0 and 65535"},
  };
  for (const auto& c : bad) {
    auto ok = check_url(c.address);
    ASSERT_FALSE(ok.ok()) << c.address;
    EXPECT_EQ(ok.error().text(), c.message) << c.address;
  }
}

TEST(FeedAddressTest, OnlyHttpsIsAccepted) {
  const std::string refusal = "The configured updater endpoint must use a secure protocol like `https`.";
  EXPECT_TRUE(require_https("https://example.test/").ok());
  EXPECT_TRUE(require_https(" HTTPS://example.test/").ok());
  for (const char* address : {"http://example.test/", "ftp://example.test/", "file:///etc/passwd"}) {
    auto ok = require_https(address);
    ASSERT_FALSE(ok.ok()) << address;
    EXPECT_EQ(ok.error().text(), refusal);
  }
}

}  // namespace
}  // namespace playvane::engine::updater
