/*
 * Checks BLAKE3 hashing: the one-shot blake3_hex for strings and byte spans, agreement with the
 * b3sum tool over sizes around block and chunk edges, streaming through Blake3Hasher in uneven
 * pieces, hex_digest formatting and the is_hash_text check for 64 lowercase hex digits.
 */
#include "playvane/core/hash.h"

#include <gtest/gtest.h>

#include "playvane/testing/temp_dir.h"

namespace playvane::core {
namespace {

using testing::random_bytes;
using Bytes = std::vector<std::uint8_t>;

constexpr char kEmptyHash[] = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(Blake3Hex, KnownValues) {
  // The empty string_view and the empty span must give the same digest, so neither overload
  // depends on having a data pointer.
  EXPECT_EQ(blake3_hex(std::string_view()), kEmptyHash);
  EXPECT_EQ(blake3_hex(std::span<const std::uint8_t>()), kEmptyHash);
  EXPECT_EQ(blake3_hex(std::string_view("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// b3sum is the reference implementation's own tool; sizes straddle BLAKE3's 64-byte blocks and
// 1 KiB chunks, and one is large enough for the SIMD paths that hash many chunks at once.
TEST(Blake3Hex, AgreesWithB3sum) {
  testing::TempDir dir;
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 8193u, 1000003u}) {
    SCOPED_TRACE(size);
    const auto bytes = random_bytes<Bytes>(size, size + 1);
    const auto file = dir.write("input", bytes);
    int rc = 0;
    // rc receives the command's exit status; a nonzero status most likely means b3sum is not
    // installed, which the assertion message points out.
    const std::string out = testing::run_command("b3sum --no-names " + testing::shell_quote(file.string()), rc);
    ASSERT_EQ(rc, 0) << "b3sum is needed for this test (scripts/install-deps.sh)";
    // With --no-names, b3sum prints just the hex digest and a newline.
    EXPECT_EQ(blake3_hex(bytes) + "\n", out);
  }
}

TEST(Blake3Hasher, PiecesGiveTheSameHashAsOneCall) {
  const auto bytes = random_bytes<Bytes>(300000, 7);
  Blake3Hasher hasher;
  std::span<const std::uint8_t> rest(bytes);
  // The pieces add up to 82,937 bytes and cross block and chunk edges at odd places; the remaining
  // 217,063 bytes go in one last update.
  for (std::size_t piece : {1u, 63u, 1000u, 4096u, 77777u}) {
    hasher.update(rest.first(piece));
    rest = rest.subspan(piece);
  }
  hasher.update(rest);
  EXPECT_EQ(hasher.finish_hex(), blake3_hex(bytes));
  // Finishing does not consume the state.
  EXPECT_EQ(hasher.finish_hex(), blake3_hex(bytes));
}

TEST(HexDigest, TwoLowerCaseDigitsPerByteInOrder) {
  Digest digest;
  // Byte i holds i * 8 + 7, giving 0x07, 0x0f, ... up to 31 * 8 + 7 = 255 (0xff), so both digits
  // and their order are visible.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(hex_digest(digest), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

TEST(IsHashText, AcceptsOnly64LowerCaseHexDigits) {
  const std::string good(kEmptyHash);
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {good, true},
      {std::string(64, '0'), true},
      {good.substr(1), false},
      {good + "0", false},
      {"A" + good.substr(1), false},
      {"g" + good.substr(1), false},
      {" " + good.substr(1), false},
      {"", false},
  };
  // Rejected cases cover one digit short, one extra digit, an uppercase letter, a non-hex letter,
  // a space and the empty string.
  for (const auto& c : cases) EXPECT_EQ(is_hash_text(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace playvane::core
