/*
 * Tests manifest serialisation and parsing. A two-file sample manifest is written in compact form
 * with keys in declared order and read back. Absent and empty launch values stay distinct, and
 * zsize takes part in both equality helpers and survives clone_manifest. A parameterised table
 * checks the reading rules, comparing only the message without its position.
 */
#include "playvane/core/manifest.h"

#include <gtest/gtest.h>

namespace playvane::core {
namespace {

// Hash strings of the right length but no real content; the code here only needs them distinct.
const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

Manifest sample() {
  Manifest m;
  m.game = "space-game";
  m.version = "1.0.0";
  m.launch = "bin/Game";
  // An executable file whose two chunks, sizes 10 and 5 at offsets 0 and 10, cover its 15 bytes,
  // followed by an empty file with no chunks.
  m.files.push_back(FileEntry{"bin/Game", 15, kH1, true, {{kH2, 0, 10, 7}, {kH1, 10, 5, 0}}});
  m.files.push_back(FileEntry{"empty.txt", 0, kH2, false, {}});
  return m;
}

TEST(ManifestJson, WritesCompactInDeclaredOrder) {
  Manifest m = sample();
  // Drops the empty file so the expected text stays short.
  m.files.pop_back();
  EXPECT_EQ(manifest_to_json(m),
            R"({"format":1,"game":"space-game","version":"1.0.0","launch":"bin/Game","files":[{"path":"bin/Game",)"
            R"("size":15,"hash":")" + kH1 + R"(","executable":true,"chunks":[{"hash":")" + kH2 +
                R"(","offset":0,"size":10,"zsize":7},{"hash":")" + kH1 + R"(","offset":10,"size":5,"zsize":0}]}]})");
}

TEST(ManifestJson, RoundTripKeepsAbsentAndEmptyLaunchApart) {
  for (std::optional<std::string> launch : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Manifest m = sample();
    m.launch = launch;
    std::string text = manifest_to_json(m);
    // The launch key is written only when launch holds a value, even if that value is the empty
    // string.
    EXPECT_EQ(text.find("\"launch\"") != std::string::npos, launch.has_value());
    auto back = parse_manifest(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(manifest_equals(*back, m));
  }
  Manifest absent = sample(), empty = sample();
  absent.launch.reset();
  empty.launch = "";
  EXPECT_FALSE(manifest_equals(absent, empty));
}

TEST(ManifestJson, ZsizeTakesPartInEquality) {
  Manifest a = sample(), b = sample();
  b.files[0].chunks[1].zsize = 1;
  EXPECT_FALSE(manifest_equals(a, b));
  // file_entries_equal compares zsize as well, not just the manifest-level helper.
  EXPECT_FALSE(file_entries_equal(a.files, b.files));
  Manifest c = clone_manifest(a);
  EXPECT_TRUE(manifest_equals(a, c));
}

struct ReadCase {
  const char* name;
  std::string input;
  std::string error;  // empty: reads fine
};

class ManifestRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ManifestRead, FollowsTheReadingRules) {
  auto r = parse_manifest(GetParam().input);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().text();
  } else {
    ASSERT_FALSE(r.ok());
    // Compares message rather than text(), so positions need not be restated for each case.
    EXPECT_EQ(r.error().message, GetParam().error);
  }
}

const std::string kChunk = R"({"hash":"h","offset":0,"size":1,"zsize":0})";

// Object forms may leave off executable and launch, and may include unknown members at any level.
// Array forms report the 0-based place of the first missing required member: ["a",1,"h"] names
// place 4, chunks, because executable at place 3 has a default. A file size above 32 bits is
// accepted, while a chunk size is not, and trailing whitespace is allowed but a trailing value is
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRead,
    ::testing::Values(
        ReadCase{"no_executable", R"({"format":1,"game":"g","version":"v","files":[{"path":"a","size":1,"hash":"h","chunks":[]}]})", ""},
        ReadCase{"executable_null", R"({"format":1,"game":"g","version":"v","files":[{"path":"a","size":1,"hash":"h","executable":null,"chunks":[]}]})",
                 "invalid type: null, expected a boolean"},
        ReadCase{"unknown_members", R"({"x":[{"y":null}],"format":1,"game":"g","version":"v","files":[{"z":1,"path":"a","size":1,"hash":"h","chunks":[{"q":{},"hash":"h","offset":0,"size":1,"zsize":0}]}]})", ""},
        ReadCase{"second_game", R"({"format":1,"game":"g","game":"h","version":"v","files":[]})", "duplicate field `game`"},
        ReadCase{"no_files", R"({"format":1,"game":"g","version":"v"})", "missing field `files`"},
        ReadCase{"chunk_size_33_bits", R"({"format":1,"game":"g","version":"v","files":[{"path":"a","size":1,"hash":"h","chunks":[{"hash":"h","offset":0,"size":4294967296,"zsize":0}]}]})",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"file_size_33_bits", R"({"format":1,"game":"g","version":"v","files":[{"path":"a","size":4294967296,"hash":"h","chunks":[]}]})", ""},
        ReadCase{"launch_null", R"({"format":1,"game":"g","version":"v","launch":null,"files":[]})", ""},
        ReadCase{"array_form", R"([1,"g","v",null,[["a",1,"h",false,[["h",0,1,0]]]]])", ""},
        ReadCase{"short_manifest_array", R"([1,"g","v"])", "invalid length 3, expected struct Manifest with 5 elements"},
        ReadCase{"short_chunk_array", R"([1,"g","v",null,[["a",1,"h",false,[["h",0]]]]])", "invalid length 2, expected struct ChunkRef with 4 elements"},
        ReadCase{"short_file_array", R"([1,"g","v",null,[["a",1]]])", "invalid length 2, expected struct FileEntry with 5 elements"},
        ReadCase{"file_array_without_executable_or_chunks", R"([1,"g","v",null,[["a",1,"h"]]])",
                 "invalid length 4, expected struct FileEntry with 5 elements"},
        ReadCase{"format_negative", R"({"format":-1,"game":"g","version":"v","files":[]})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"offset_fraction", R"({"format":1,"game":"g","version":"v","files":[{"path":"a","size":1,"hash":"h","chunks":[{"hash":"h","offset":0.0,"size":1,"zsize":0}]}]})",
                 "invalid type: floating point `0.0`, expected u64"},
        ReadCase{"executable_text", R"({"format":1,"game":"g","version":"v","files":[{"path":"a","size":1,"hash":"h","executable":"true","chunks":[]}]})",
                 "invalid type: string \"true\", expected a boolean"},
        ReadCase{"launch_number", R"({"format":1,"game":"g","version":"v","launch":5,"files":[]})",
                 "invalid type: integer `5`, expected a string"},
        ReadCase{"manifest_not_a_record", R"("manifest")", "invalid type: string \"manifest\", expected struct Manifest"},
        ReadCase{"wrong_type", R"({"format":1,"game":"g","version":"v","files":[5]})", "invalid type: integer `5`, expected struct FileEntry"},
        ReadCase{"trailing", "{\"format\":1,\"game\":\"g\",\"version\":\"v\",\"files\":[]} \t\r\n", ""},
        ReadCase{"trailing_garbage", R"({"format":1,"game":"g","version":"v","files":[]} [])", "trailing characters"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::core
