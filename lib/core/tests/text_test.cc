#include "playvane/core/text.h"

#include <gtest/gtest.h>

namespace playvane::core {
namespace {

TEST(Quoted, EscapesWhatCannotBeShown) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain caf\xc3\xa9", "\"plain caf\xc3\xa9\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("t\tr\rn\n0\0", 8), "\"t\\tr\\rn\\n0\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},     // a C1 control character
      {"a\xff" "b", "\"a\\u{ff}b\""},  // a byte that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(core::quoted(c.in), c.out) << c.in;
}

TEST(DecodeUtf8, ReturnsTheLengthAndCodePointOrZero) {
  const struct {
    std::string in;
    std::size_t length;
    std::uint32_t code_point;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
      {"\xf8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t cp = 0;
    EXPECT_EQ(decode_utf8(c.in, 0, cp), c.length) << c.in;
    if (c.length != 0) {
      EXPECT_EQ(cp, c.code_point) << c.in;
    }
    EXPECT_EQ(is_valid_utf8(c.in), c.length != 0) << c.in;
  }
}

TEST(LossyUtf8, ReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two, also at the very end.
  EXPECT_EQ(lossy_utf8("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("a\xE2\x82"), "a\xEF\xBF\xBD");
  // Surrogates are not UTF-8: each byte is replaced.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8(lossy_utf8("\xC0\xAF\xF4\x90\x80\x80\xF0\x9F\x98")));
  EXPECT_EQ(lossy_utf8("\xE2\x82z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

}  // namespace
}  // namespace playvane::core
