/*
 * Tests the JSON reader through parse<T> and Reader. Parameterised cases pin each malformed input
 * for the Sample record to an exact message that ends with a line and column. Further tests cover
 * member order and unknown members, null and array forms, the nesting limit, the length named when
 * an array form is short, huge numbers, and fuzzed inputs, which must fail with a position and not
 * crash. Maps, raw_value and the u64 range are also covered.
 */
#include "playvane/core/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sample_record.h"

namespace playvane::json {
namespace {

using test_records::Sample;

// One malformed input with the complete text() its parse must produce, message and position
// included.
struct ErrorCase {
  const char* input;
  const char* error;
};

class SampleErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SampleErrors, ReportsMessageWithPosition) {
  auto r = parse<Sample>(GetParam().input);
  ASSERT_FALSE(r.ok()) << GetParam().input;
  EXPECT_EQ(r.error().text(), GetParam().error);
}

// Columns are 1-based and point at the offending character: the 11-character `{"count":1}` reports
// column 11, its closing brace, and the stray x after the object reports column 24. Empty input
// reports column 0.
INSTANTIATE_TEST_SUITE_P(
    Reader, SampleErrors,
    ::testing::Values(
        ErrorCase{R"({"count":1})", "missing field `name` at line 1 column 11"},
        ErrorCase{R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 19"},
        ErrorCase{R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 1"},
        ErrorCase{"\n  7", "invalid type: integer `7`, expected struct Sample at line 2 column 3"},
        ErrorCase{R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
        ErrorCase{R"({"name":"a","count":4294967296})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        ErrorCase{R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
        ErrorCase{R"({"name":"a","count":1e3})", "invalid type: floating point `1e3`, expected u32 at line 1 column 21"},
        ErrorCase{R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 9"},
        ErrorCase{R"({"name":"a","count":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 30"},
        ErrorCase{R"(["a"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
        ErrorCase{R"(["a",1])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
        ErrorCase{R"(["a",1,null,true,5])", "trailing characters at line 1 column 17"},
        ErrorCase{R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
        ErrorCase{R"({"name":"a","count":1)", "EOF while parsing an object at line 1 column 21"},
        ErrorCase{R"({"name":"a",})", "trailing comma at line 1 column 13"},
        ErrorCase{R"({"name":"a\q","count":1})", "invalid escape at line 1 column 12"},
        ErrorCase{"{\"name\":\"a\x01\",\"count\":1}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        ErrorCase{"{\"name\":\"\xff\",\"count\":1}", "invalid unicode code point at line 1 column 10"},
        ErrorCase{R"({"name":"\udc00","count":1})", "lone leading surrogate in hex escape at line 1 column 15"},
        ErrorCase{R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        // A misspelt literal is a syntax error, not a value of another type.
        ErrorCase{R"({"name":"a","count":1,"flag":fals})", "expected ident at line 1 column 30"},
        ErrorCase{R"({"name":nul,"count":1})", "expected ident at line 1 column 9"},
        ErrorCase{R"({"name":"a","count":1,"x":tru})", "expected ident at line 1 column 27"},
        // Truncated and broken escapes.
        ErrorCase{R"({"name":"\u12)", "EOF while parsing a string at line 1 column 13"},
        ErrorCase{R"({"name":"\u12x4"})", "invalid escape at line 1 column 14"},
        ErrorCase{R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        ErrorCase{R"({"name":"\ud800\u00e9"})", "lone leading surrogate in hex escape at line 1 column 21"},
        ErrorCase{R"({"name":"\)", "EOF while parsing a string at line 1 column 10"},
        // Invalid UTF-8: a lone continuation byte, an overlong form, a surrogate, a cut sequence.
        ErrorCase{"{\"name\":\"\x80\"}", "invalid unicode code point at line 1 column 10"},
        ErrorCase{"{\"name\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 10"},
        ErrorCase{"{\"name\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 10"},
        ErrorCase{"{\"name\":\"\xe2\x82", "invalid unicode code point at line 1 column 10"}));

TEST(Reader, ReadsObjectInAnyOrderSkippingUnknownMembers) {
  auto r = parse<Sample>(R"( {"extra":{"deep":[1,{"x":null}]},"count":7,"note":"n\u00e9\ud83d\ude00","name":"a"} )");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, 7u);
  // The escapes, including a surrogate pair, must come back as UTF-8 bytes in note.
  EXPECT_EQ(r->note, std::optional<std::string>("n\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_TRUE(r->flag);  // default kept
}

TEST(Reader, NullableReadsNullAsNoneAndOptionalMayBeLeftOffAnArray) {
  auto a = parse<Sample>(R"({"name":"a","count":1,"note":null})");
  ASSERT_TRUE(a.ok());
  // An explicit null gives an empty optional rather than a type error, unlike null for name or
  // flag in the error cases.
  EXPECT_FALSE(a->note.has_value());
  // Array form lists members by place; the trailing flag is left off and keeps its default of
  // true.
  auto b = parse<Sample>(R"(["a",1,"n"])");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->note, std::optional<std::string>("n"));
  EXPECT_TRUE(b->flag);
}

TEST(Reader, DeepNestingIsRefused) {
  // Inside a member that is skipped, and far past the limit: refused, not a stack overflow.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  for (const std::string& deep : {std::string(200, '[') + std::string(200, ']'), std::string(100000, '['), objects}) {
    auto r = parse<Sample>(R"({"name":"a","count":1,"x":)" + deep + "}");
    ASSERT_FALSE(r.ok());
    // The outer object is the first level: the 128th container of `deep` is one too many.
    const std::size_t step = deep[0] == '[' ? 1 : 5;
    // The prefix before `deep` is 26 characters, and each container opener is 1 character for '['
    // and 5 for `{"a":`. The 128th opener therefore starts at column 26 + 127 * step + 1, which is
    // 154 for brackets and 662 for objects.
    EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column " + std::to_string(26 + 127 * step + 1));
  }
}

TEST(Reader, ArrayFormNamesThePlaceOfTheFirstMissingRequiredMember) {
  // `on` has a default, so an empty array lacks `name`, the member at place 1.
  struct Pair {
    bool on = false;
    std::string name;
  };
  // Built once as a static; `on` is optional with a default and `name` is required, in that order
  // of places.
  static const auto record = Record<Pair>("Pair").optional("on", &Pair::on).required("name", &Pair::name);
  Reader r("[]");
  Pair p;
  ASSERT_FALSE(record.read(r, p));
  // Column 2 is the closing bracket, where the array turns out to be too short.
  EXPECT_EQ(r.error().text(), "invalid length 1, expected struct Pair with 2 elements at line 1 column 2");
}

TEST(Reader, NumbersFarBeyondAnyWidthFailCleanly) {
  const std::string huge(100000, '9');
  // rfind with start 0 tests that the message begins with the prefix, so the 100,000 digits need
  // not be spelled out.
  EXPECT_EQ(parse<std::uint64_t>(huge).error().message.rfind("invalid value: integer `99", 0), 0u);
  EXPECT_FALSE(parse<std::int64_t>("-" + huge).ok());
  // A double whose exponent overflows is still accepted, unlike the integer cases above it.
  EXPECT_TRUE(parse<double>(huge + "e999999999").ok());
  // An exponent marker with no digits and a lone minus sign are both incomplete numbers.
  EXPECT_FALSE(parse<double>("1e").ok());
  EXPECT_FALSE(parse<double>("-").ok());
}

// Every prefix of a valid document, and the document with one byte changed, either reads or
// fails with a positioned error; none may crash (this suite runs under the sanitizers).
TEST(Reader, TruncatedAndMutatedInputsNeverCrash) {
  const std::string good =
      R"({"name":"n\u00e9\ud83d\ude00\t","count":4294967295,"note":null,"flag":false,)"
      R"("skip":[1,-2.5e3,true,null,{"a":[{}],"b":"\"\\"}],"m":{"k":18446744073709551615}})";
  auto read = parse<Sample>(good);
  ASSERT_TRUE(read.ok()) << read.error().text();
  // Every strict prefix must fail, since the full text is the first that closes the outer object.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = parse<Sample>(good.substr(0, n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
  }
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '-', '0', 'e', 'n', 'u', '\0', '\x80', '\xff', '\n'};
  // Xorshift64 with a fixed seed, so the 3000 mutations are the same on every run and a failure
  // can be reproduced.
  std::uint64_t x = 12345;
  for (int round = 0; round < 3000; ++round) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::string text = good;
    // Low bits choose the position and the high bits the replacement byte, which can be a
    // structural character, a NUL or an invalid UTF-8 byte.
    text[x % text.size()] = replacements[(x >> 32) % sizeof replacements];
    // Every third round also truncates the mutated text at a position taken from the middle bits.
    if (round % 3 == 0) text.resize((x >> 16) % text.size());
    auto r = parse<Sample>(text);
    if (!r.ok()) {
      // A mutation may still leave valid JSON, so only failures are checked: any failure must
      // carry a line of at least 1.
      EXPECT_GT(r.error().line, 0u) << r.error().text() << " for " << text;
    }
    (void)parse<std::map<std::string, std::vector<std::optional<std::int64_t>>>>(text);
    Reader raw(text);
    std::string_view value;
    (void)raw.raw_value(value);
  }
}

TEST(Reader, MapKeepsLastValueAndOrdersKeys) {
  // A repeated key in a map is not an error as it is for a record: the last value wins, and
  // std::map sorts keys, so "beta" comes first.
  auto r = parse<std::map<std::string, std::uint64_t>>(R"({"stable":1,"beta":2,"stable":3})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->begin()->first, "beta");
  EXPECT_EQ(r->at("stable"), 3u);
}

TEST(Reader, RawValueGivesTheExactText) {
  Reader r(R"({"a": [1, {"b": "c"}] , "z": 1})");
  ASSERT_TRUE(r.begin_object("a map"));
  std::string key;
  ASSERT_TRUE(r.next_key(key));
  std::string_view raw;
  ASSERT_TRUE(r.raw_value(raw));
  // The slice runs from the bracket to its match, keeping inner spaces but not the space before
  // the comma.
  EXPECT_EQ(raw, R"([1, {"b": "c"}])");
}

TEST(Reader, U64Limits) {
  EXPECT_EQ(*parse<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse<std::uint64_t>("18446744073709551616").ok());
  // No sign at all, not even on zero.
  auto minus_zero = parse<std::uint64_t>("-0");
  ASSERT_FALSE(minus_zero.ok());
  // Rejected even though the value is zero; the column points at the minus sign.
  EXPECT_EQ(minus_zero.error().text(), "invalid value: integer `-0`, expected u64 at line 1 column 1");
}

}  // namespace
}  // namespace playvane::json
