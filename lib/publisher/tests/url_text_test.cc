/*
 * Tests parse_request_url. Accepted texts come back with spaces, quotes, angle brackets and
 * non-ASCII bytes percent-encoded and the fragment dropped. Surrounding whitespace is trimmed, the
 * scheme lowercased, an empty path made "/" and a backslash made a slash. Escapes already present
 * are kept.
 */
#include "url_text.h"

#include <gtest/gtest.h>

namespace playvane::publisher {
namespace {

TEST(ParseRequestUrl, EncodesWhatTheUrlStandardEncodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/api/games/g/chunks/c?channel=a b", "http://h/api/games/g/chunks/c?channel=a%20b"},
      {"http://h/a b/c", "http://h/a%20b/c"},
      {"http://h/x?channel=beta#frag", "http://h/x?channel=beta"},
      {"http://h/x?channel=be#ta", "http://h/x?channel=be"},
      {"http://h/x?q=\"<'>", "http://h/x?q=%22%3C%27%3E"},
      {"http://h/\xC3\xA9?\xC3\xA9", "http://h/%C3%A9?%C3%A9"},
      {"  http://h/x\t\n ", "http://h/x"},
      {"HTTP://h:8080", "http://h:8080/"},
      {"http://h/a\\b", "http://h/a/b"},
      {"http://h/x?a=1&b=%20", "http://h/x?a=1&b=%20"},
  };
  for (const auto& [in, want] : cases) {
    auto r = parse_request_url(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(ParseRequestUrl, RefusesTextsThatAreNoAddress) {
  // A bare path, an empty text, a scheme with no host, a scheme starting with a digit, and a port
  // with no host.
  for (std::string in : {"/api/games", "", "http://", "1http://h/", "http://:80/x"}) {
    auto r = parse_request_url(in);
    EXPECT_FALSE(r.ok()) << in;
  }
}



}  // namespace
}  // namespace playvane::publisher
