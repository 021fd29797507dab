/*
 * Checks the three escaping functions: form encoding for query pairs, and the stricter encoders
 * for path segments and query values.
 */
#include "playvane/client/url_encode.h"

#include <gtest/gtest.h>

namespace playvane::client {
namespace {

TEST(FormEncode, KeepsOnlyTheUnreservedSet) {
  // Only letters, digits and *-._ are kept. Space becomes +, while ~ and + are escaped.
  EXPECT_EQ(form_encode("a b"), "a+b");
  EXPECT_EQ(form_encode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_encode("a&b=c/d~"), "a%26b%3Dc%2Fd%7E");
  EXPECT_EQ(form_encode("\xC3\xA9+"), "%C3%A9%2B");
}

// Path segments keep + but escape / ? # space and %. Query values escape + & = # and % but keep ~.
// Both use %20 for space. A segment that is exactly . or .. has its dots escaped, since such a
// segment would be resolved away; longer runs of dots stay.
TEST(ComponentEncoding, KeepsOnlyWhatCannotChangeTheAddress) {
  struct Case {
    std::string (*encode)(std::string_view);
    std::string in, out;
  };
  const Case cases[] = {
      {encode_path_segment, "my-game", "my-game"},
      {encode_path_segment, "1.0+build_7", "1.0+build_7"},
      {encode_path_segment, "a/b?c#d e%", "a%2Fb%3Fc%23d%20e%25"},
      // Whole dot segments would be removed from the address on the way out.
      {encode_path_segment, ".", "%2E"},
      {encode_path_segment, "..", "%2E%2E"},
      {encode_path_segment, "...", "..."},
      {encode_path_segment, "..a", "..a"},
      {encode_query_value, "beta", "beta"},
      {encode_query_value, "a b", "a%20b"},
      {encode_query_value, "be#ta&x=1+2%", "be%23ta%26x%3D1%2B2%25"},
      {encode_query_value, "\xC3\xA9~", "%C3%A9~"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace playvane::client
