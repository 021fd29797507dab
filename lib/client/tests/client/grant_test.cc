/*
 * Tests grant tokens from decoding up: strict base64url, the payload shapes that are accepted,
 * parse error messages, and how RemoteClient stores a grant, checks coverage and adds the grant
 * header. Tokens are built with FakeService::make_grant_token, so the payload text in each row is
 * what the client decodes.
 */
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace playvane::client {
namespace {

using playvane::testing::FakeService;

// Decoding is unpadded and strict: '=' is refused, leftover bits must be zero and a single
// trailing character is rejected. For example, YQ is 24 and 16, bits 011000 010000, which give
// 01100001 ('a') with four zero bits left over. YR ends in 010001, leaving 0001, so it fails.
TEST(GrantTest, Base64UrlIsStrict) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", std::string()},
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"-_8", std::string("\xfb\xff")},
      {"YQ==", std::nullopt},   // fill characters
      {"Y=Q", std::nullopt},
      {"YR", std::nullopt},     // non-zero bits past the data
      {"YWJ", std::nullopt},
      {"YWJjZ", std::nullopt},  // a lone last character
      {"YW+j", std::nullopt},   // the standard alphabet is not base64url
      {"YW/j", std::nullopt},
      {"YW j", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64url(c.in), c.out) << c.in;
}

// A payload needs a single non-negative integer exp and a games object that maps each game to an
// object of branch-to-string entries. Unknown keys are ignored, the two-element array form is
// accepted, and trailing text fails.
TEST(GrantTest, PayloadReadingRules) {
  struct Case {
    std::string payload;
    bool readable;
  };
  const Case cases[] = {
      {R"({"exp":5,"games":{"g":{"beta":"read"}}})", true},
      {R"({"exp":5,"games":{},"sub":"someone"})", true},
      {R"([5,{"g":{"beta":"read"}}])", true},
      {R"({"exp":5})", false},
      {R"({"exp":5.5,"games":{}})", false},
      {R"({"exp":-1,"games":{}})", false},
      {R"({"exp":5,"exp":6,"games":{}})", false},
      {R"({"exp":5,"games":[]})", false},
      {R"({"exp":5,"games":{"g":"beta"}})", false},
      {R"({"exp":5,"games":{"g":{"beta":1}}})", false},
      {R"({"exp":5,"games":{}} x)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_grant(FakeService::make_grant_token(c.payload)).has_value(), c.readable) << c.payload;
  }
}

// Parse errors name the record, and for the array form they also state the expected element count.
TEST(GrantTest, PayloadErrorsNameTheRecord) {
  const auto not_object = json::parse<GrantPayload>("5");
  ASSERT_FALSE(not_object.ok());
  EXPECT_NE(not_object.error().message.find("struct Payload"), std::string::npos) << not_object.error().text();
  const auto short_array = json::parse<GrantPayload>("[5]");
  ASSERT_FALSE(short_array.ok());
  EXPECT_NE(short_array.error().message.find("struct Payload with 2 elements"), std::string::npos)
      << short_array.error().text();
}

// set_grant keeps the whole token, including parts after the payload, and reads exp and games from
// it. Expiry isn't checked, so coverage depends only on the listed game and branch pairs.
TEST(GrantTest, SetGrantKeepsTheWholeTokenAndCoversListedBranches) {
  auto client = make_client("http://127.0.0.1:1");
  // Expired long ago: still covers what it lists.
  const std::string token = FakeService::make_grant_token(R"({"exp":1,"games":{"g":{"beta":"r"}}})") + ".more";
  client->set_grant(token);
  const auto g = client->current_grant();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->token, token);
  EXPECT_EQ(g->exp, 1u);
  EXPECT_TRUE(client->grant_covers("g", "beta"));
  EXPECT_FALSE(client->grant_covers("g", "stable"));
  EXPECT_FALSE(client->grant_covers("h", "beta"));
  EXPECT_EQ(client->with_grant_header(client->get("http://x/")).header("x-playvane-grant"), token);

  // A token without '.' is decoded whole.
  client->set_grant("eyJleHAiOjIsImdhbWVzIjp7fX0");
  ASSERT_TRUE(client->current_grant());
  EXPECT_EQ(client->current_grant()->exp, 2u);

  // Unreadable tokens and none empty the cache; no header at all is added then.
  for (std::optional<std::string_view> bad : {std::optional<std::string_view>("eyJleHAiOjIsImdhbWVzIjp7fX0=.x"),
                                              std::optional<std::string_view>(std::nullopt)}) {
    // Setting the good token first makes each pass clear a grant that was really held.
    client->set_grant(token);
    client->set_grant(bad);
    EXPECT_FALSE(client->current_grant());
    EXPECT_FALSE(client->grant_covers("g", "beta"));
    EXPECT_TRUE(client->with_grant_header(client->get("http://x/")).headers.empty());
  }
}

// current_grant hands out a snapshot, so replacing the grant leaves one already held unchanged.
TEST(GrantTest, ReadersKeepTheGrantTheyTookWhileItIsReplaced) {
  auto client = make_client("http://127.0.0.1:1");
  client->set_grant(FakeService::make_grant_token(R"({"exp":1,"games":{"a":{"x":""}}})"));
  const auto held = client->current_grant();
  client->set_grant(FakeService::make_grant_token(R"({"exp":2,"games":{"b":{"y":""}}})"));
  EXPECT_EQ(held->exp, 1u);
  EXPECT_TRUE(held->games.contains("a"));
  EXPECT_EQ(client->current_grant()->exp, 2u);
}

}  // namespace
}  // namespace playvane::client
