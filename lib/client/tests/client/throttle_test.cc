/*
 * Checks the bandwidth budget: parsing of its decimal text, how Throttle spaces the completion of
 * transfers, and that a client reads the budget from the environment when it is created.
 */
#include <gtest/gtest.h>

#include "playvane/client/remote_client.h"

namespace playvane::client {
namespace {

// Only plain decimal digits with at most one leading + are accepted, up to UINT64_MAX. Spaces,
// other signs, hex, zero, overflow, empty text and an unset value give no budget.
TEST(ThrottleTest, BudgetTextRules) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bps;
  };
  const Case cases[] = {
      {"100", 100},
      {"+100", 100},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"100 ", std::nullopt},
      {" 100", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_throttle_bps(c.text), c.bps) << (c.text ? c.text : "(unset)");
}

TEST(ThrottleTest, CompletionsAreSpacedByTheirShareOfTheBudget) {
  using namespace std::chrono;
  // At 1,000,000 bytes per second, each 1,000,000-byte reserve sets the release one second after
  // the later of now and the last release.
  Throttle t(1000000);
  const auto before = steady_clock::now();
  const auto first = t.reserve(1000000);
  const auto second = t.reserve(1000000);
  const auto after = steady_clock::now();
  // On an idle clock the first is released 1 s after now, the second 1 s after the first.
  EXPECT_GE(first, before + seconds(1));
  EXPECT_LE(first, after + seconds(1));
  EXPECT_EQ(second - first, seconds(1));
  // An empty body waits only for the clock already in the future.
  EXPECT_EQ(t.reserve(0), second);
}

TEST(ThrottleTest, EmptyBodyOnIdleClockDoesNotWait) {
  Throttle t(10);
  const auto now = std::chrono::steady_clock::now();
  // With nothing reserved, an empty body's release time lies between the two clock readings, so it
  // need not wait.
  const auto released = t.reserve(0);
  EXPECT_LE(released, std::chrono::steady_clock::now());
  EXPECT_GE(released, now);
}

// The value is read at create. The second client, made with an unparsable value, has no throttle,
// and the first keeps 2500 after the variable changes.
TEST(ThrottleTest, ClientReadsTheBudgetFromTheEnvironmentOnce) {
  ::setenv("PLAYVANE_THROTTLE_BPS", "+2500", 1);
  ClientOptions o;
  auto c = RemoteClient::create("http://127.0.0.1:1", o);
  ::setenv("PLAYVANE_THROTTLE_BPS", "bad", 1);
  auto d = RemoteClient::create("http://127.0.0.1:1", o);
  ::unsetenv("PLAYVANE_THROTTLE_BPS");
  ASSERT_TRUE(c.ok() && d.ok());
  ASSERT_NE(c.value()->throttle(), nullptr);
  EXPECT_EQ(c.value()->throttle()->bps(), 2500u);
  EXPECT_EQ(d.value()->throttle(), nullptr);
}

}  // namespace
}  // namespace playvane::client
