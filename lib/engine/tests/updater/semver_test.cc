/*
 * Tests the semantic-version parser, the precedence comparison and the update test built on them.
 * Parsing keeps each part of a version and rebuilds the same text, refuses malformed input with a
 * message chain, and compare_versions must rank every pair in a fixed ascending list, numeric
 * identifiers past 64 bits included.
 */
#include "playvane/engine/updater/semver.h"

#include <gtest/gtest.h>

namespace playvane::engine::updater {
namespace {

TEST(SemverTest, ReadsEveryPart) {
  // Pre-release identifiers split on '.', and a hyphen inside one (x-y) stays part of it; build
  // metadata is kept whole, leading zeros (007) included, and text() gives back the input exactly.
  auto v = parse_version("1.22.333-rc.1.x-y+build.007-a");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, "build.007-a");
  EXPECT_EQ(v->text(), "1.22.333-rc.1.x-y+build.007-a");
  // 2^64 - 1 is the largest value a 64-bit unsigned major part holds and still parses; one more is
  // refused below as too large.
  ASSERT_TRUE(parse_version("18446744073709551615.0.0").ok());
}

TEST(SemverTest, RefusesWhatIsNotASemanticVersion) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "empty text"},
      {"1.2", "expected a '.' after the minor version number"},
      {"1.2.3.4", "unexpected character in the patch version number"},
      {"v1.2.3", "unexpected character in the major version number"},
      {"01.2.3", "leading zero in the major version number"},
      {"1.2.3-01", "leading zero in a numeric pre-release identifier"},
      {"1.2.3-", "empty pre-release"},
      {"1.2.3-a..b", "empty pre-release identifier"},
      {"1.2.3+", "empty build metadata"},
      {"1.2.3+a_b", "unexpected character in the build metadata"},
      {"1.2.3-a b", "unexpected character in the pre-release"},
      {" 1.2.3", "unexpected character in the major version number"},
      {"18446744073709551616.0.0", "the major version number is too large"},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().chain.back(), c.reason) << c.text;
    EXPECT_EQ(v.error().chain.front().find("invalid semantic version"), 0u) << c.text;
  }
}

// Each row is strictly below the next, following semver.org's own example chain, then build
// metadata as the last tie-break.
TEST(SemverTest, PrecedenceIsATotalOrder) {
  const char* ascending[] = {
      "0.9.99",        "1.0.0-0",           "1.0.0-2",       "1.0.0-10",          "1.0.0-alpha",
      "1.0.0-alpha.1", "1.0.0-alpha.beta",  "1.0.0-beta",    "1.0.0-beta.2",      "1.0.0-beta.11",
      "1.0.0-rc.1",    "1.0.0",             "1.0.0+a",       "1.0.0+b",           "1.0.1",
      "1.1.0",         "1.10.0",            "2.0.0",
  };
  std::vector<Version> versions;
  for (const char* t : ascending) {
    auto v = parse_version(t);
    ASSERT_TRUE(v.ok()) << t;
    versions.push_back(*v);
  }
  // Comparing every pair in both orders checks that the order is antisymmetric and that only
  // identical entries tie; 1.0.0+a and 1.0.0+b are distinct, so build metadata decides only when
  // all else is equal.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      const int c = compare_versions(versions[i], versions[j]);
      EXPECT_EQ(c < 0, i < j) << versions[i].text() << " vs " << versions[j].text();
      EXPECT_EQ(c == 0, i == j) << versions[i].text() << " vs " << versions[j].text();
    }
  }
}

TEST(SemverTest, NumericIdentifiersCompareAsNumbersPastSixtyFourBits) {
  // Both values exceed 64 bits; a comparison as text would rank the 20-digit one higher because
  // '9' sorts after '1'.
  auto a = parse_version("1.0.0-99999999999999999999");
  auto b = parse_version("1.0.0-100000000000000000000");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_LT(compare_versions(*a, *b), 0);
}

TEST(SemverTest, OnlyAStrictlyNewerVersionIsAnUpdate) {
  const struct {
    const char* offered;
    const char* running;
    bool update;
  } cases[] = {
      {"0.2.0", "0.1.1", true},        {"0.1.1", "0.1.1", false},      {"0.1.0", "0.1.1", false},
      {"0.1.1", "0.1.1-rc.1", true},   {"0.1.1-rc.1", "0.1.1", false}, {"0.1.1+b2", "0.1.1+b1", true},
      {"0.1.1+b1", "0.1.1+b1", false}, {"0.1.1", "0.1.1+b1", false},
  };
  for (const auto& c : cases) {
    // A release is newer than its own pre-release, a later build tag over the same version counts
    // as an update, and a bare version ranks below that version with build metadata.
    auto offered = parse_version(c.offered), running = parse_version(c.running);
    ASSERT_TRUE(offered.ok() && running.ok());
    EXPECT_EQ(is_newer(*offered, *running), c.update) << c.offered << " over " << c.running;
  }
}

}  // namespace
}  // namespace playvane::engine::updater
