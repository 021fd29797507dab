/*
 * Tables the rules of next_hop, which builds the request for one redirect hop from the current
 * request, its origin, the status and the target address.
 */
#include "redirect.h"

#include <gtest/gtest.h>

#include "credentialed_request.h"

namespace playvane::client {
namespace {

// Credentials survive only when scheme, host (compared without case) and port all match, with :443
// counting as the https default. A downgrade from https to http, or any non-http scheme, is
// refused. 302 and 303 turn a POST into a GET without a body, while 307 keeps the method and body.
TEST(RedirectTest, HopRules) {
  struct Case {
    std::string from;
    std::string to;
    int status;
    std::string method;
    bool allowed;
    bool keeps_credentials;
    std::string next_method;
  };
  const Case cases[] = {
      {"https://a.test/x", "https://a.test/y", 302, "GET", true, true, "GET"},
      {"https://a.test/x", "https://A.TEST:443/y", 301, "GET", true, true, "GET"},
      {"https://a.test/x", "https://b.test/y", 302, "GET", true, false, "GET"},
      {"https://a.test/x", "https://a.test:8443/y", 307, "GET", true, false, "GET"},
      {"http://a.test/x", "https://a.test/y", 301, "GET", true, false, "GET"},
      {"https://a.test/x", "http://a.test/y", 302, "GET", false, false, ""},
      {"https://a.test/x", "ftp://a.test/y", 302, "GET", false, false, ""},
      {"https://a.test/x", "https://a.test/y", 303, "POST", true, true, "GET"},
      {"https://a.test/x", "https://a.test/y", 307, "POST", true, true, "POST"},
      {"https://a.test/x", "https://a.test/y", 302, "POST", true, true, "GET"},
  };
  for (const auto& c : cases) {
    auto req = credentialed(c.from, c.method);
    if (c.method == "POST") req.body = "{}";
    auto next = next_hop(req, *origin_of(c.from), c.status, c.to, c.from);
    ASSERT_EQ(next.ok(), c.allowed) << c.from << " -> " << c.to;
    if (!next.ok()) {
      // On refusal the error names the address being left, not the target.
      EXPECT_EQ(next.error().text(), "error following redirect for url (" + c.from + ")");
      continue;
    }
    EXPECT_EQ(next->url, c.to);
    EXPECT_EQ(next->header("authorization").has_value(), c.keeps_credentials) << c.to;
    EXPECT_EQ(next->header("x-playvane-grant").has_value(), c.keeps_credentials) << c.to;
    EXPECT_TRUE(next->header("accept").has_value());
    EXPECT_EQ(next->method, c.next_method);
    EXPECT_EQ(next->body.has_value(), c.next_method == "POST");
  }
}

}  // namespace
}  // namespace playvane::client
