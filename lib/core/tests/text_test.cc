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

// Characters that would reverse, hide or disguise the text around them in a message are
// written as escapes; ordinary characters of any script, right-to-left ones included, are not.
TEST(Quoted, EscapesInvisibleAndDirectionCharactersOnly) {
  const struct {
    std::string in;
    std::string escaped;  // empty: written as it is
  } cases[] = {
      {"\xe2\x80\xae", "\\u{202e}"},  // U+202E right-to-left override
      {"\xe2\x80\x8b", "\\u{200b}"},  // U+200B zero-width space
      {"\xef\xbb\xbf", "\\u{feff}"},  // U+FEFF byte order mark
      {"\xc2\xad", "\\u{ad}"},  // U+00AD soft hyphen
      {"\xe2\x80\xa8", "\\u{2028}"},  // U+2028 line separator
      {"\xe2\x80\xa9", "\\u{2029}"},  // U+2029 paragraph separator
      {"\xe2\x80\x8f", "\\u{200f}"},  // U+200F right-to-left mark
      {"\xe2\x81\xa6", "\\u{2066}"},  // U+2066 left-to-right isolate
      {"\xe2\x81\xaf", "\\u{206f}"},  // U+206F nominal digit shapes
      {"\xe2\x81\xa0", "\\u{2060}"},  // U+2060 word joiner
      {"\xd8\x9c", "\\u{61c}"},  // U+061C Arabic letter mark
      {"\xc2\xa0", "\\u{a0}"},  // U+00A0 no-break space
      {"\xe3\x80\x80", "\\u{3000}"},  // U+3000 ideographic space
      {"\xe2\x80\x80", "\\u{2000}"},  // U+2000 en quad
      {"\xe2\x80\xaf", "\\u{202f}"},  // U+202F narrow no-break space
      {"\xc2\x9f", "\\u{9f}"},  // U+009F a C1 control
      {"\xee\x80\x80", "\\u{e000}"},  // U+E000 private use
      {"\xef\xa3\xbf", "\\u{f8ff}"},  // U+F8FF private use
      {"\xef\xb7\x90", "\\u{fdd0}"},  // U+FDD0 noncharacter
      {"\xef\xbf\xbe", "\\u{fffe}"},  // U+FFFE noncharacter
      {"\xf0\x9f\xbf\xbf", "\\u{1ffff}"},  // U+1FFFF noncharacter
      {"\xef\xbf\xb9", "\\u{fff9}"},  // U+FFF9 interlinear annotation anchor
      {"\xf0\x9d\x85\xb3", "\\u{1d173}"},  // U+1D173 musical symbol begin beam
      {"\xf3\xa0\x80\x81", "\\u{e0001}"},  // U+E0001 language tag
      {"\xf3\xa0\x81\xbf", "\\u{e007f}"},  // U+E007F cancel tag
      {"\xf3\xb0\x80\x80", "\\u{f0000}"},  // U+F0000 private use, plane 15
      {"\xf4\x8f\xbf\xbd", "\\u{10fffd}"},  // U+10FFFD private use, plane 16
      {"\x20", ""},  // U+0020 space
      {"\xc3\xa9", ""},  // U+00E9 e with acute
      {"\xc2\xac", ""},  // U+00AC not sign, next to the soft hyphen
      {"\xc2\xae", ""},  // U+00AE registered sign
      {"\xe6\x97\xa5", ""},  // U+65E5 CJK ideograph
      {"\xd0\x96", ""},  // U+0416 Cyrillic Zhe
      {"\xd7\x90", ""},  // U+05D0 Hebrew alef: right-to-left letters themselves are shown
      {"\xd8\xa7", ""},  // U+0627 Arabic alef
      {"\xf0\x9f\x98\x80", ""},  // U+1F600 grinning face
      {"\xe2\x80\x90", ""},  // U+2010 hyphen, just after the zero-width characters
      {"\xe2\x80\xa7", ""},  // U+2027 hyphenation point, just before the separators
      {"\xe2\x80\xb0", ""},  // U+2030 per mille, just after the narrow no-break space
      {"\xe2\x81\xa5", ""},  // U+2065 unassigned
      {"\xef\xb7\x8f", ""},  // U+FDCF Arabic ligature, before the noncharacters
      {"\xef\xb7\xb0", ""},  // U+FDF0 Arabic ligature, after them
      {"\xef\xbf\xbc", ""},  // U+FFFC object replacement character
      {"\xef\xbf\xbd", ""},  // U+FFFD replacement character
      {"\xef\xa4\x80", ""},  // U+F900 CJK compatibility ideograph, after private use
      {"\xf0\x9f\xbf\xbd", ""},  // U+1FFFD unassigned, before a noncharacter
  };
  for (const auto& c : cases) {
    const std::string middle = c.escaped.empty() ? c.in : c.escaped;
    EXPECT_EQ(core::quoted("a" + c.in + "b"), "\"a" + middle + "b\"") << c.escaped;
  }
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
