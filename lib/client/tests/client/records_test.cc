/*
 * Parses the client's JSON records, each of which takes either an object with named keys or an
 * array of values in field order. The tests cover defaults, map ordering and the messages of
 * refused input. Missing optional keys take defaults, and unknown keys are skipped at any depth. A
 * duplicate key refuses a record, but a repeated key inside a channels map keeps its last value.
 */
#include "playvane/client/records.h"

#include <gtest/gtest.h>

namespace playvane::client {
namespace {

const char* kPointer =
    R"({"game":"g","channel":"stable","version":"1","manifest_key":"m/g/1.json","manifest_sha256":"ab","total_size":5,"published_at":"t"})";

TEST(RecordsTest, ChannelInfoDefaults) {
  // The object form and the three-value array form must give the same defaults for access,
  // is_private, playable and can_join.
  for (const char* text : {R"({"version":"1","total_size":7,"published_at":"t"})", R"(["1",7,"t"])"}) {
    auto c = json::parse<ChannelInfo>(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().text();
    EXPECT_EQ(c->version, "1");
    EXPECT_EQ(c->total_size, 7u);
    EXPECT_EQ(c->access, default_public());
    EXPECT_FALSE(c->is_private);
    EXPECT_TRUE(c->playable);
    EXPECT_FALSE(c->can_join);
  }
}

// channels is an ordered map, so beta comes first, and the second stable entry replaces the first.
TEST(RecordsTest, BranchesAreOrderedByNameAndLastDuplicateWins) {
  auto g = json::parse<GameInfo>(
      R"({"slug":"g","name":"G","channels":{"stable":["1",1,"t"],"beta":["2",2,"t"],"stable":["3",3,"t"]}})");
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->visibility, "public");
  ASSERT_EQ(g->channels.size(), 2u);
  EXPECT_EQ(g->channels.begin()->first, "beta");
  EXPECT_EQ(g->channels.at("stable").version, "3");
}

// kPointer has no private key, so is_private reads as false.
TEST(RecordsTest, PointerReadsPrivateAsFalseWhenAbsent) {
  auto p = read_channel_pointer(kPointer);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_FALSE(p->is_private);
  EXPECT_EQ(p->manifest_key, "m/g/1.json");
}

TEST(RecordsTest, CatalogueWithoutContentHost) {
  // No cdn, a null cdn and the one-value array form all leave cdn empty. Unknown keys such as
  // extra are ignored.
  for (const char* text : {R"({"games":[]})", R"({"games":[],"cdn":null})", R"([[]])"}) {
    auto g = json::parse<Games>(text);
    ASSERT_TRUE(g.ok()) << text;
    EXPECT_FALSE(g->cdn.has_value()) << text;
  }
  auto g = json::parse<Games>(R"({"games":[],"cdn":"https://cdn.example/x","extra":{"a":[1]}})");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->cdn, "https://cdn.example/x");
}

TEST(RecordsTest, RefusedRecords) {
  struct Case {
    const char* what;
    Result<bool, json::Error> (*read)(const char*);
    const char* text;
    const char* message;  // text the reader's message must hold
  };
  // Unary + turns each captureless lambda into a plain function pointer that reports only success.
  // That way one table can hold readers of different record types.
  auto games = +[](const char* t) -> Result<bool, json::Error> {
    auto r = json::parse<Games>(t);
    if (!r.ok()) return fail(r.error());
    return true;
  };
  auto pointer = +[](const char* t) -> Result<bool, json::Error> {
    auto r = read_channel_pointer(t);
    if (!r.ok()) return fail(r.error());
    return true;
  };
  auto device = +[](const char* t) -> Result<bool, json::Error> {
    auto r = json::parse<DeviceCode>(t);
    if (!r.ok()) return fail(r.error());
    return true;
  };
  auto info = +[](const char* t) -> Result<bool, json::Error> {
    auto r = json::parse<ChannelInfo>(t);
    if (!r.ok()) return fail(r.error());
    return true;
  };
  // Messages are matched as substrings. An array form must give values up to the last field
  // without a default. So ["1",1] is refused, and its message counts all 7 fields. An eighth value
  // is refused as trailing.
  const Case cases[] = {
      {"visibility null refuses the catalogue", games,
       R"({"games":[{"slug":"g","name":"G","visibility":null,"channels":{}}]})", "invalid type: null"},
      {"one bad game refuses all", games,
       R"({"games":[{"slug":"a","name":"A","channels":{}},{"slug":"b","channels":{}}]})", "missing field `name`"},
      {"not an object", games, R"("games")", "struct Games"},
      {"array too short", games, R"([])", "struct Games with 2 elements"},
      {"pointer without digest", pointer,
       R"({"game":"g","channel":"c","version":"1","manifest_key":"k","total_size":1,"published_at":"t"})",
       "missing field `manifest_sha256`"},
      {"duplicate key", pointer,
       R"({"game":"g","game":"h","channel":"c","version":"1","manifest_key":"k","manifest_sha256":"x","total_size":1,"published_at":"t"})",
       "duplicate field `game`"},
      {"pointer array too short", pointer, R"(["g","c","1"])", "struct ChannelPointer with 8 elements"},
      {"negative size", info, R"({"version":"1","total_size":-1,"published_at":"t"})", "invalid"},
      {"fractional size", info, R"({"version":"1","total_size":1.5,"published_at":"t"})", "invalid"},
      {"defaulted key in the middle of an array", info, R"(["1",1])", "struct ChannelInfo with 7 elements"},
      {"too many array values", info, R"(["1",1,"t","public",false,true,false,1])", "trailing"},
      {"device code without interval", device,
       R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","expires_in":5})",
       "missing field `interval`"},
      {"device code without expiry", device, R"(["d","u","v",5])", "struct DeviceCode with 5 elements"},
      {"null where a text is wanted", info, R"({"version":null,"total_size":1,"published_at":"t"})",
       "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.text);
    // ASSERT stops at the first case that parses and names it.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.what << ": " << r.error().text();
  }
}

// Unknown keys are skipped at the top, inside a game and inside a channel, including a nested
// array and a null.
TEST(RecordsTest, UnknownKeysAtAnyLevelAreSkipped) {
  auto g = json::parse<GrantResponse>(
      R"({"x":1,"grant":"t","games":[{"slug":"g","name":"G","y":[{}],"channels":{"s":{"version":"1","total_size":1,"published_at":"t","z":null}}}]})");
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->games.at(0).channels.at("s").version, "1");
}

}  // namespace
}  // namespace playvane::client
