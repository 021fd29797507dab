/*
 * Tests how a library folder's library.json marker is read and written, and how default_library
 * claims the first listed library. read_library_file returns a failure, an empty optional when
 * there is no file, or the id with the folder's root. library_file_json gives the exact text that
 * gets written. default_library writes a marker with a fresh 16-character id into a folder that
 * lacks one, reuses that id on later calls, and refuses without touching a marker it cannot use.
 */
#include "playvane/engine/library_file.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "playvane/core/hash.h"

namespace playvane::engine {
namespace {

using test::EngineTest;
using playvane::testing::read_bytes;

// Each case gets its own folder (lib0, lib1, …), so no case sees another case's marker.
TEST(LibraryFileTest, Reading) {
  playvane::testing::TempDir tmp;
  struct Case {
    const char* name;
    const char* text;  // null: no file
    const char* id;    // expected id, or null for none / failure
    const char* error; // expected failure text part
  } cases[] = {
      {"no file", nullptr, nullptr, nullptr},
      {"format 0, one-letter id", R"({"format":0,"id":"x"})", "x", nullptr},
      {"extra key", R"({"format":1,"id":"abc","note":"hi"})", "abc", nullptr},
      {"array form", R"([1,"abc"])", "abc", nullptr},
      {"newer format", R"({"format":2,"id":"x"})", nullptr, "was made by a newer Playvane"},
      {"missing id", R"({"format":1})", nullptr, "json: missing field `id`"},
      {"empty file", "", nullptr, "json: "},
      {"negative format", R"({"format":-1,"id":"x"})", nullptr, "json: "},
      {"trailing text", R"({"format":1,"id":"x"} x)", nullptr, "json: "},
      {"not a record", "3", nullptr, "struct LibraryFile"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = tmp.mkdir("lib" + std::to_string(n++));
    // TempDir::write takes a path relative to the temp root, so the marker path is made relative
    // to it first.
    if (c.text) tmp.write((root / "library.json").lexically_relative(tmp.path()).string(), c.text);
    auto read = read_library_file(root);
    // Failure cases match only part of the error text, since the full text also carries the path.
    if (c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    } else {
      ASSERT_TRUE(read.ok()) << read.error().text();
      // A success with no expected id is the no-file case: the result is an empty optional, not a
      // failure.
      if (c.id) {
        ASSERT_TRUE(read.value().has_value());
        EXPECT_EQ(read.value()->id, c.id);
        // The recorded path is the folder that was passed in, not the path of library.json.
        EXPECT_EQ(read.value()->path, root);
      } else {
        EXPECT_FALSE(read.value().has_value());
      }
    }
  }
}

TEST(LibraryFileTest, NewerFormatText) {
  playvane::testing::TempDir tmp;
  const auto root = tmp.mkdir("games");
  tmp.write("games/library.json", R"({"format":2,"id":"x"})");
  auto read = read_library_file(root);
  ASSERT_FALSE(read.ok());
  // The full text is a fixed prefix, then the root, then the reason.
  EXPECT_EQ(read.error().text(), "integrity check failed: " + root.string() + " was made by a newer Playvane");
}

// A folder named library.json fails as an I/O error of the client's kind, not as a JSON parse
// failure.
TEST(LibraryFileTest, FolderInPlaceOfTheFileIsAnIoError) {
  playvane::testing::TempDir tmp;
  const auto root = tmp.mkdir("lib");
  tmp.mkdir("lib/library.json");
  auto read = read_library_file(root);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, client::ClientError::Kind::Io);
}

TEST(LibraryFileTest, WritesFourLines) {
  // Format comes before id, with two-space indents and no final newline.
  EXPECT_EQ(library_file_json(LibraryFile{1, "0123456789abcdef"}),
            "{\n  \"format\": 1,\n  \"id\": \"0123456789abcdef\"\n}");
}

class DefaultLibraryTest : public EngineTest {
 protected:
  // Replaces the whole libraries list in settings; default_library reads from this list.
  void set_libraries(Engine& e, std::vector<std::string> libs) {
    e.update_state([&](EngineState& s) { s.settings.libraries = std::move(libs); });
  }
};

TEST_F(DefaultLibraryTest, ClaimsAMissingFolderOnce) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  const auto root = tmp.path() / "new" / "games";
  set_libraries(*e, {root.string(), "/second"});
  // The first listed folder does not exist yet, so this call must create it and write its marker.
  auto first = default_library(*e);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->path, root);
  EXPECT_EQ(first->id.size(), 16u);
  // Adding 48 zeros gives 64 characters (16 + 48), so is_hash_text can check the id's characters.
  EXPECT_TRUE(core::is_hash_text(first->id + std::string(48, '0')));
  const std::string text = read_bytes(root / "library.json");
  EXPECT_EQ(text, library_file_json(LibraryFile{1, first->id}));

  // The second call reads the marker written above rather than making a new id, so the bytes stay
  // the same.
  auto second = default_library(*e);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(read_bytes(root / "library.json"), text);
}

TEST_F(DefaultLibraryTest, Refusals) {
  auto e = make_engine();
  ASSERT_TRUE(e);
  // With no libraries listed, the call is refused before any folder is looked at.
  set_libraries(*e, {});
  auto none = default_library(*e);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Add a library in Settings first.");

  const auto root = tmp.mkdir("games");
  tmp.write("games/library.json", R"({"format":2,"id":"x"})");
  set_libraries(*e, {root.string()});
  auto newer = default_library(*e);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error(), "Couldn't use the library at " + root.string() + ": integrity check failed: " +
                               root.string() + " was made by a newer Playvane");
  EXPECT_EQ(read_bytes(root / "library.json"), R"({"format":2,"id":"x"})");  // never replaced

  // Unreadable JSON is also refused: the error carries the json text and the file is left as it
  // was.
  tmp.write("games/library.json", "{broken");
  auto broken = default_library(*e);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find(": json: "), std::string::npos) << broken.error();
  EXPECT_EQ(read_bytes(root / "library.json"), "{broken");
}

}  // namespace
}  // namespace playvane::engine
