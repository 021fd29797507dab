#include "playvane/core/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace playvane::json {
namespace {

// A small record with one member of each presence, declared the way every record is.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool flag = true;
};

const Record<Sample>& json_record(const Sample*) {
  static const auto r = Record<Sample>("Sample")
                            .required("name", &Sample::name)
                            .required("count", &Sample::count)
                            .nullable("note", &Sample::note)
                            .optional("flag", &Sample::flag);
  return r;
}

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
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"}));

TEST(Reader, ReadsObjectInAnyOrderSkippingUnknownMembers) {
  auto r = parse<Sample>(R"( {"extra":{"deep":[1,{"x":null}]},"count":7,"note":"n\u00e9\ud83d\ude00","name":"a"} )");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->note, std::optional<std::string>("n\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_TRUE(r->flag);  // default kept
}

TEST(Reader, NullableReadsNullAsNoneAndOptionalMayBeLeftOffAnArray) {
  auto a = parse<Sample>(R"({"name":"a","count":1,"note":null})");
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->note.has_value());
  auto b = parse<Sample>(R"(["a",1,"n"])");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->note, std::optional<std::string>("n"));
  EXPECT_TRUE(b->flag);
}

TEST(Reader, DeepNestingIsRefused) {
  // Even inside a member that is skipped.
  std::string deep = R"({"name":"a","count":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = parse<Sample>(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(Reader, MapKeepsLastValueAndOrdersKeys) {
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
  EXPECT_EQ(raw, R"([1, {"b": "c"}])");
}

TEST(Reader, U64Limits) {
  EXPECT_EQ(*parse<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse<std::uint64_t>("18446744073709551616").ok());
  EXPECT_EQ(*parse<std::uint64_t>("-0"), 0u);
}

TEST(Writer, EscapesAsWritten) {
  std::string out;
  write_escaped(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(Writer, PrettyUsesTwoSpacesAndNoFinalNewline) {
  Sample s{"a", 2, std::nullopt, false};
  EXPECT_EQ(to_json(s, Writer::Style::Pretty), "{\n  \"name\": \"a\",\n  \"count\": 2,\n  \"flag\": false\n}");
  Writer w(Writer::Style::Pretty);
  w.begin_object();
  w.key("list");
  w.begin_array();
  w.end_array();
  w.key("nested");
  w.begin_array();
  w.unsigned_int(1);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.str(), "{\n  \"list\": [],\n  \"nested\": [\n    1,\n    {}\n  ]\n}");
}

TEST(Writer, CompactRoundTrip) {
  Sample s{"x\ny", 42, std::string(""), true};
  std::string text = to_json(s);
  EXPECT_EQ(text, R"({"name":"x\ny","count":42,"note":"","flag":true})");
  auto back = parse<Sample>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->note, std::optional<std::string>(""));
}

}  // namespace
}  // namespace playvane::json
