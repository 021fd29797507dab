/*
 * Runs validate_manifest over parameterised cases. Each case starts from a valid manifest and
 * breaks at most one rule, expecting either success or the exact error text. The cases pin down
 * the rules. The format 2 is rejected. Game slugs are 1 to 64 lowercase letters, digits or dashes
 * and may not begin with a dash. Versions are up to 64 characters, with no leading dot or space.
 * Paths must be relative and normal, and duplicates are compared ignoring ASCII case only. File
 * hashes are 64 lowercase characters. Chunks must be contiguous, and their sizes must add up to
 * the file size. The launch target must match a path, ignoring case.
 */
#include <gtest/gtest.h>

#include "playvane/core/manifest.h"

namespace playvane::core {
namespace {

// 64 lowercase hex characters, which is the form every hash check accepts.
const std::string kHash(64, 'c');

// A file of size 0 with no chunks passes the chunk checks, as the "empty" and "ok_paths" cases
// rely on.
FileEntry file(std::string path, std::uint64_t size = 0) { return FileEntry{std::move(path), size, kHash, false, {}}; }

// The game and version are set to values that pass, so only the field a case changes can fail.
Manifest with_files(std::vector<FileEntry> files) {
  Manifest m;
  m.game = "game";
  m.version = "1";
  m.files = std::move(files);
  return m;
}

struct Case {
  const char* name;
  Manifest manifest;
  std::string error;  // empty: valid
};

// Applies one edit to a valid manifest with no files, so each case breaks exactly the rule it
// names.
Manifest make(std::function<void(Manifest&)> edit) {
  Manifest m = with_files({});
  edit(m);
  return m;
}

class Validate : public ::testing::TestWithParam<Case> {};

// Only one message is ever returned, so a manifest breaking two rules is reported by the first
// rule checked; bad_hash_before_offset shows that the chunk hash is checked before the offsets.
TEST_P(Validate, FirstFailingRuleWins) {
  auto r = validate_manifest(GetParam().manifest);
  if (GetParam().error.empty()) {
    // Prints the unexpected error text when a valid case fails.
    EXPECT_TRUE(r.ok()) << r.error().text();
  } else {
    // ASSERT stops the test here, so error() is never read from a successful result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), GetParam().error);
  }
}

// Each pair is an offset and a size. Only the second chunk takes second_hash, so one bad chunk
// hash can be tested; zsize is 0 throughout.
FileEntry chunked(std::uint64_t size, std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks,
                  std::string second_hash = std::string(64, 'c')) {
  FileEntry f = file("f", size);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    f.chunks.push_back(ChunkRef{i == 1 ? second_hash : kHash, chunks[i].first, chunks[i].second, 0});
  return f;
}

// The case names become the test names, so each must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, Validate,
    ::testing::Values(
        Case{"format2", make([](Manifest& m) { m.format = 2; }), "invalid manifest: unsupported format 2"},
        Case{"empty_slug", make([](Manifest& m) { m.game = ""; }), "invalid manifest: invalid game slug \"\""},
        Case{"one_letter_slug", make([](Manifest& m) { m.game = "a"; }), ""},
        Case{"slug64", make([](Manifest& m) { m.game = std::string(64, 'a'); }), ""},
        Case{"slug65", make([](Manifest& m) { m.game = std::string(65, 'a'); }),
             "invalid manifest: invalid game slug \"" + std::string(65, 'a') + "\""},
        Case{"slug_dash_first", make([](Manifest& m) { m.game = "-a"; }), "invalid manifest: invalid game slug \"-a\""},
        Case{"slug_dash_last", make([](Manifest& m) { m.game = "a-"; }), ""},
        Case{"slug_digit", make([](Manifest& m) { m.game = "7"; }), ""},
        Case{"slug_upper", make([](Manifest& m) { m.game = "Ab"; }), "invalid manifest: invalid game slug \"Ab\""},
        Case{"version_rich", make([](Manifest& m) { m.version = "1.0.0+build_7-rc"; }), ""},
        Case{"version_dot", make([](Manifest& m) { m.version = ".1"; }), "invalid manifest: invalid version \".1\""},
        Case{"version_space", make([](Manifest& m) { m.version = "1 0"; }), "invalid manifest: invalid version \"1 0\""},
        Case{"version64", make([](Manifest& m) { m.version = std::string(64, '1'); }), ""},
        Case{"version65", make([](Manifest& m) { m.version = std::string(65, '1'); }),
             "invalid manifest: invalid version \"" + std::string(65, '1') + "\""},
        Case{"ok_paths", with_files({file("a/b"), file(".hidden/x"), file("x/.y"), file("caf\xc3\xa9 1.txt")}), ""},
        Case{"empty_path", with_files({file("")}), "invalid manifest: unsafe path \"\""},
        Case{"absolute", with_files({file("/a")}), "invalid manifest: unsafe path \"/a\""},
        Case{"trailing_slash", with_files({file("a/")}), "invalid manifest: unsafe path \"a/\""},
        Case{"double_slash", with_files({file("a//b")}), "invalid manifest: unsafe path \"a//b\""},
        Case{"dot", with_files({file("./a")}), "invalid manifest: unsafe path \"./a\""},
        Case{"dotdot_inside", with_files({file("a/../b")}), "invalid manifest: unsafe path \"a/../b\""},
        Case{"dotdot", with_files({file("..")}), "invalid manifest: unsafe path \"..\""},
        Case{"drive", with_files({file("C:x")}), "invalid manifest: unsafe path \"C:x\""},
        Case{"backslash", with_files({file("a\\b")}), "invalid manifest: unsafe path \"a\\\\b\""},
        Case{"nul", with_files({file(std::string("a\0b", 3))}), "invalid manifest: unsafe path \"a\\0b\""},
        Case{"case_duplicate", with_files({file("Data/A.pak"), file("data/a.PAK")}),
             "invalid manifest: duplicate path \"data/a.PAK\""},
        Case{"non_ascii_case", with_files({file("\xc3\x89t\xc3\xa9"), file("\xc3\xa9t\xc3\xa9")}), ""},
        Case{"hash63", with_files({FileEntry{"a", 0, std::string(63, 'a'), false, {}}}),
             "invalid manifest: bad file hash for \"a\""},
        Case{"hash65", with_files({FileEntry{"a", 0, std::string(65, 'a'), false, {}}}),
             "invalid manifest: bad file hash for \"a\""},
        Case{"hash_upper", with_files({FileEntry{"a", 0, "A" + std::string(63, 'a'), false, {}}}),
             "invalid manifest: bad file hash for \"a\""},
        Case{"chunks_ok", with_files({chunked(15, {{0, 10}, {10, 5}})}), ""},
        Case{"chunks_gap", with_files({chunked(15, {{0, 10}, {11, 5}})}),
             "invalid manifest: non-contiguous chunks in \"f\""},
        Case{"chunks_short", with_files({chunked(16, {{0, 10}, {10, 5}})}),
             "invalid manifest: chunk sizes don't add up for \"f\""},
        Case{"bad_hash_before_offset", with_files({chunked(15, {{0, 10}, {11, 5}}, "xyz")}),
             "invalid manifest: bad chunk hash in \"f\""},
        Case{"zero_size_chunk", with_files({chunked(10, {{0, 10}, {10, 0}})}), ""},
        Case{"launch_case", make([](Manifest& m) { m.files = {file("game.EXE")}; m.launch = "Game.exe"; }), ""},
        Case{"launch_missing", make([](Manifest& m) { m.files = {file("game")}; m.launch = "Other"; }),
             "invalid manifest: launch target \"Other\" is not in the manifest"},
        Case{"empty", with_files({}), ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playvane::core
