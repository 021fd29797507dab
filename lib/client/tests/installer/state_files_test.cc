/*
 * Tests the reading and writing of a game's state files: install.json (game, channel, optional
 * name), staged.json (a staged update's manifest with its build, chmod and remove lists) and
 * manifest.json (the installed manifest). Each test works in a fresh TempDir, calls a writer or
 * reader, then checks the exact bytes on disk or the kind and text of the error. A reader returns
 * success holding no value when its file is absent, and a Json error when the file is there but
 * malformed, even if empty. The install.json writer leaves no temporary file beside it.
 */
#include "playvane/client/state_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "installer_fixture.h"

namespace playvane::client {
namespace {

using fixture::read_bytes;
using fixture::TempDir;
using fixture::write_bytes;

// A missing install.json reads as success with nothing in it, but an empty one is parsed and fails
// as Json, so "not installed" and "broken" stay apart.
TEST(InstallState, MissingFileIsNoneAndAnEmptyOneIsAJsonError) {
  TempDir tmp;
  auto none = read_install_state(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  write_bytes(tmp / "install.json", "");
  auto empty = read_install_state(tmp.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ClientError::Kind::Json);
}

TEST(InstallState, ReadingFollowsTheStrictRecordRules) {
  struct Case {
    const char* text;
    std::optional<InstallState> want;
    const char* error_part;
  };
  // Unknown keys such as "extra" are skipped, a null name reads as no name, a three-element array
  // fills game, channel and name in that order, and trailing whitespace is allowed; a missing or
  // repeated key, a short array, a bare string, trailing text and cut-off input each fail.
  const Case cases[] = {
      {R"({"channel":"main","extra":[1,2],"game":"foo"})", InstallState{"foo", "main", std::nullopt}, nullptr},
      {R"({"game":"foo","channel":"main","name":null})", InstallState{"foo", "main", std::nullopt}, nullptr},
      {R"(["foo","main","Foo"])", InstallState{"foo", "main", "Foo"}, nullptr},
      {"{\"game\":\"foo\",\"channel\":\"main\"}\n  ", InstallState{"foo", "main", std::nullopt}, nullptr},
      {R"({"game":"foo"})", std::nullopt, "json: missing field `channel`"},
      {R"({"game":"foo","game":"bar","channel":"x"})", std::nullopt, "json: duplicate field `game`"},
      {R"(["foo","main"])", std::nullopt, "json: invalid length 2, expected struct InstallState with 3 elements"},
      {R"("foo")", std::nullopt, "expected struct InstallState"},
      {R"({"game":"foo","channel":"main"} x)", std::nullopt, "json: "},
      {R"({"game":"foo","channel":"ma)", std::nullopt, "json: "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_bytes(tmp / "install.json", c.text);
    auto got = read_install_state(tmp.path());
    // A case with no expected state must fail as Json with error_part in its text; "json: " checks
    // only the prefix for the two syntax errors.
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(**got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().kind, ClientError::Kind::Json) << c.text;
      EXPECT_NE(got.error().text().find(c.error_part), std::string::npos) << got.error().text();
    }
  }
}

TEST(InstallState, WritesPrettyJsonWithExactlyTheGivenKeys) {
  TempDir tmp;
  const fs::path state = tmp / "state/foo";
  ASSERT_TRUE(write_install_state(state, "foo", "beta", std::nullopt));
  // Keys come out in the fixed order game, channel, name, indented two spaces, with no final
  // newline; with no name the key is left out entirely.
  EXPECT_EQ(read_bytes(state / "install.json"), "{\n  \"game\": \"foo\",\n  \"channel\": \"beta\"\n}");

  ASSERT_TRUE(write_install_state(state, "foo", "main", "Café \"Foo\""));
  EXPECT_EQ(read_bytes(state / "install.json"),
            "{\n  \"game\": \"foo\",\n  \"channel\": \"main\",\n  \"name\": \"Café \\\"Foo\\\"\"\n}");
  // Nothing beside it: no temporary of either write stays.
  EXPECT_EQ(fixture::names_in(state), std::set<std::string>{"install.json"});
}

TEST(InstallState, ReclaimingKeepsTheStoredNameUnlessANewOneIsGiven) {
  TempDir tmp;
  ASSERT_TRUE(write_install_state(tmp.path(), "foo", "main", "Foo"));
  // A rewrite that gives no name keeps "Foo" from the file already there, yet the channel still
  // changes to beta.
  ASSERT_TRUE(write_install_state(tmp.path(), "foo", "beta", std::nullopt));
  auto kept = read_install_state(tmp.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(**kept, (InstallState{"foo", "beta", "Foo"}));

  ASSERT_TRUE(write_install_state(tmp.path(), "foo", "beta", "Foo II"));
  EXPECT_EQ((*read_install_state(tmp.path()))->name, "Foo II");
}

TEST(InstallState, AFolderOfAnotherGameIsRefusedAndLeftAlone) {
  TempDir tmp;
  ASSERT_TRUE(write_install_state(tmp.path(), "foo", "main", std::nullopt));
  const std::string before = read_bytes(tmp / "install.json");
  // The folder already holds foo, so claiming it for bar fails as an integrity check and
  // install.json stays byte for byte the same.
  auto claimed = write_install_state(tmp.path(), "bar", "main", std::nullopt);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().text(), "integrity check failed: " + tmp.path().native() + " already holds foo");
  EXPECT_EQ(read_bytes(tmp / "install.json"), before);
}

// One executable file of 3 bytes with a single chunk; both hashes are 64 repeated letters.
core::Manifest small_manifest() {
  core::Manifest m;
  m.game = "foo";
  m.version = "1.0";
  core::FileEntry f;
  f.path = "bin/game";
  f.size = 3;
  f.hash = std::string(64, 'a');
  f.executable = true;
  f.chunks.push_back({std::string(64, 'b'), 0, 3, 12});
  m.files.push_back(f);
  return m;
}

TEST(StagedUpdate, IsWrittenCompactAndReadBack) {
  TempDir tmp;
  StagedUpdate staged{small_manifest(), {"bin/game"}, {}, {"old.txt"}};
  ASSERT_TRUE(write_staged(tmp.path(), staged));
  const std::string text = read_bytes(tmp / "staged.json");
  // staged.json is compact, with keys in the order manifest, build, chmod, remove, and the
  // manifest embedded exactly as manifest_to_json writes it.
  EXPECT_EQ(text, "{\"manifest\":" + core::manifest_to_json(staged.manifest) +
                      ",\"build\":[\"bin/game\"],\"chmod\":[],\"remove\":[\"old.txt\"]}");
  auto back = read_staged(tmp.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(**back, staged);
}

TEST(StagedUpdate, EachMissingKeyIsNamed) {
  const std::string manifest = core::manifest_to_json(small_manifest());
  // Each object case drops one key and the error must name that key; the array form needs all four
  // fields in order, so two elements fail on length.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"build":[],"chmod":[],"remove":[]})", "missing field `manifest`"},
      {R"({"manifest":)" + manifest + R"(,"chmod":[],"remove":[]})", "missing field `build`"},
      {R"({"manifest":)" + manifest + R"(,"build":[],"remove":[]})", "missing field `chmod`"},
      {R"({"manifest":)" + manifest + R"(,"build":[],"chmod":[]})", "missing field `remove`"},
      {"[" + manifest + ",[]]", "invalid length 2, expected struct StagedUpdate with 4 elements"},
  };
  for (const auto& [text, part] : cases) {
    TempDir tmp;
    write_bytes(tmp / "staged.json", text);
    auto got = read_staged(tmp.path());
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().text().find(part), std::string::npos) << got.error().text();
  }
}

// manifest.json follows the install.json rules: an absent file is success with no value, and a
// truncated one is a Json error.
TEST(InstalledManifest, IsReadWithTheManifestReaderAndWrittenCompact) {
  TempDir tmp;
  auto none = read_installed_manifest(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(write_installed_manifest(tmp.path(), small_manifest()));
  EXPECT_EQ(read_bytes(tmp / "manifest.json"), core::manifest_to_json(small_manifest()));
  auto back = read_installed_manifest(tmp.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(**back, small_manifest());

  write_bytes(tmp / "manifest.json", "{\"format\":1");
  auto broken = read_installed_manifest(tmp.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ClientError::Kind::Json);
}

}  // namespace
}  // namespace playvane::client
