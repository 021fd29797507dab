/*
 * Tests the JSON writer: escaping rules, pretty output with two-space indents and no final
 * newline, empty containers, the compact form of Sample, and a round trip through the reader.
 */
#include "playvane/core/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sample_record.h"

namespace playvane::json {
namespace {

using test_records::Sample;

TEST(Writer, EscapesAsWritten) {
  std::string out;
  // The length of 16 is given explicitly. Only the quote, the backslash and bytes below 0x20 are
  // escaped; '/', 0x7f and non-ASCII bytes pass through unchanged.
  write_escaped(out, std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(Writer, PrettyUsesTwoSpacesAndNoFinalNewline) {
  Sample s{"a", 2, std::nullopt, false};
  // An empty optional member is left out entirely rather than written as null.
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
  // Empty containers stay on one line, and every nesting level adds two spaces.
  EXPECT_EQ(w.str(), "{\n  \"list\": [],\n  \"nested\": [\n    1,\n    {}\n  ]\n}");
}

TEST(Writer, CompactRoundTrip) {
  Sample s{"x\ny", 42, std::string(""), true};
  std::string text = to_json(s);
  // A present but empty note is written as "", so the round trip keeps it apart from an absent
  // one.
  EXPECT_EQ(text, R"({"name":"x\ny","count":42,"note":"","flag":true})");
  auto back = parse<Sample>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->note, std::optional<std::string>(""));
}

}  // namespace
}  // namespace playvane::json
