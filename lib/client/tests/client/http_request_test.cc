/*
 * Checks small HttpRequest helpers: query encoding appended to the address, status line texts and
 * header replacement.
 */
#include <gtest/gtest.h>

#include "playvane/client/http_client.h"

namespace playvane::client {
namespace {

TEST(HttpRequestTest, QueryPairsAreFormEncoded) {
  HttpRequest r;
  r.url = "http://a.test/x";
  // add_query appends with ? the first time and & after. Space becomes +, and é is escaped as its
  // two UTF-8 bytes.
  r.add_query("channel", "a b&c/é");
  EXPECT_EQ(r.url, "http://a.test/x?channel=a+b%26c%2F%C3%A9");
  r.add_query("k", "*-._");
  EXPECT_EQ(r.url, "http://a.test/x?channel=a+b%26c%2F%C3%A9&k=*-._");
}

TEST(HttpRequestTest, StatusTexts) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// A header set twice under names differing only in case stays one entry, taking the later
// spelling, value and sensitive flag.
TEST(HttpRequestTest, SetHeaderReplacesByNameWhateverTheCase) {
  HttpRequest r;
  r.set_header("Authorization", "Bearer a", true);
  r.set_header("authorization", "Bearer b", true);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "authorization");
  EXPECT_EQ(r.header("AUTHORIZATION"), "Bearer b");
  EXPECT_TRUE(r.headers[0].sensitive);
}

}  // namespace
}  // namespace playvane::client
