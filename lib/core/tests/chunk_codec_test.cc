#include "playvane/core/chunk_codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <memory>
#include <thread>

#include "playvane/core/hash.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::core {
namespace {

using testing::random_bytes;
using Bytes = std::vector<std::uint8_t>;

constexpr char kEmptyHash[] = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

Bytes compressed(const Bytes& plain, int level = kPublishLevel) {
  auto frame = compress_chunk(plain, level);
  EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error());
  return frame.ok() ? *frame : Bytes();
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ChunkCodec, RoundTrip) {
  Bytes text(3 * 1024 * 1024);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("playvane "[i % 9]);
  const Bytes inputs[] = {{}, text_bytes("0123456789"), random_bytes<Bytes>(1 << 20, 1), text};
  for (int level : {1, kPublishLevel}) {
    for (const Bytes& plain : inputs) {
      SCOPED_TRACE(plain.size());
      const Bytes frame = compressed(plain, level);
      // One frame with its content size in the header and no checksum.
      ASSERT_GT(frame.size(), 4u);
      EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), plain.size());
      const std::uint8_t descriptor = frame[4];  // after the 4-byte magic number
      EXPECT_EQ(descriptor & 0x04, 0) << "frame checksum flag set";
      EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());

      auto back = decompress_chunk(frame, static_cast<std::uint32_t>(plain.size()), blake3_hex(plain));
      ASSERT_TRUE(back.ok()) << back.error().text();
      EXPECT_EQ(*back, plain);
    }
  }
  EXPECT_LT(compressed(text).size(), text.size() / 100);
}

// What a brand-new zstd context makes of the bytes: the frame a chunk must be, whatever the
// thread compressed before.
Bytes fresh_frame(const Bytes& plain, int level) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level)));
  Bytes frame(ZSTD_compressBound(plain.size()));
  const std::size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), plain.data(), plain.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  frame.resize(ZSTD_isError(n) ? 0 : n);
  return frame;
}

// Each thread reuses its context and output buffer: the frames stay those of a fresh context as
// the inputs shrink and grow and the level changes between calls, on one thread and on several
// at once (the publisher compresses on many).
TEST(ChunkCodec, AReusedContextMakesTheSameBytesAsAFreshOne) {
  Bytes text(3 * 1024 * 1024);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("mesh level 0.5 "[i % 15] + i / 4096 % 3);
  const Bytes inputs[] = {text,
                          random_bytes<Bytes>(1 << 20, 11),
                          text_bytes("0123456789"),
                          {},
                          Bytes(text.begin(), text.begin() + 200000),
                          random_bytes<Bytes>(4 << 20, 12),
                          Bytes(text.begin() + 7, text.begin() + 300007)};
  const int levels[] = {kPublishLevel, 1, kPublishLevel, 3};
  std::vector<std::vector<Bytes>> expected;  // [input][level]
  for (const Bytes& plain : inputs) {
    expected.emplace_back();
    for (int level : levels) expected.back().push_back(fresh_frame(plain, level));
  }

  // One pass in the given order starting at `first`, on the calling thread.
  auto pass = [&](std::size_t first, std::vector<std::string>& mismatches) {
    for (std::size_t k = 0; k < std::size(inputs); ++k) {
      const std::size_t i = (first + k) % std::size(inputs);
      for (std::size_t l = 0; l < std::size(levels); ++l) {
        auto frame = compress_chunk(inputs[i], levels[l]);
        if (!frame.ok() || *frame != expected[i][l]) {
          mismatches.push_back("input " + std::to_string(i) + " (" + std::to_string(inputs[i].size()) +
                               " bytes) at level " + std::to_string(levels[l]));
        }
      }
    }
  };
  std::vector<std::string> here;
  pass(0, here);
  pass(3, here);
  EXPECT_EQ(here, std::vector<std::string>{});

  std::vector<std::vector<std::string>> on_threads(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < on_threads.size(); ++t) threads.emplace_back([&, t] { pass(t, on_threads[t]); });
  }
  for (const auto& mismatches : on_threads) EXPECT_EQ(mismatches, std::vector<std::string>{});
}

// A fetch worker decodes all its chunks with one decoder: what it decoded or failed on before,
// larger or smaller, must not show in the next chunk.
TEST(ChunkCodec, ADecoderGivesEachChunkAloneWhateverItDecodedBefore) {
  const Bytes big = random_bytes<Bytes>(1 << 20, 11);
  Bytes text(300000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("level spawn "[i % 12]);
  const Bytes small = text_bytes("0123456789");
  const Bytes big_frame = compressed(big), text_frame = compressed(text), small_frame = compressed(small);
  const Bytes truncated(big_frame.begin(), big_frame.end() - 100);

  struct Step {
    const Bytes* frame;
    const Bytes* plain;  // null: the decode fails
    std::uint32_t size;
  } steps[] = {
      {&small_frame, &small, 10},
      {&big_frame, &big, 1 << 20},
      {&text_frame, &text, 300000},
      {&truncated, nullptr, 1 << 20},
      {&small_frame, &small, 10},
      {&text_frame, nullptr, 299999},
      {&text_frame, &text, 300000},
      {&big_frame, nullptr, kMaxChunkSize + 1},
      {&big_frame, &big, 1 << 20},
  };
  ChunkDecoder decoder;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    const std::string hash = blake3_hex(step.plain != nullptr ? *step.plain : big);
    auto back = decoder.decode(*step.frame, step.size, hash);
    if (step.plain == nullptr) {
      EXPECT_FALSE(back.ok());
      continue;
    }
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(Bytes(back->begin(), back->end()), *step.plain);
  }
}

TEST(ChunkCodec, DecodesAFrameMadeByTheZstdTool) {
  testing::TempDir dir;
  const Bytes plain = random_bytes<Bytes>(100000, 3);
  const auto file = dir.write("plain", plain);
  int rc = 0;
  testing::run_command("zstd -q -19 -f " + testing::shell_quote(file.string()), rc);
  ASSERT_EQ(rc, 0) << "the zstd tool is needed for this test (scripts/install-deps.sh)";
  const Bytes frame = testing::read_bytes<Bytes>(file.string() + ".zst");
  auto back = decompress_chunk(frame, static_cast<std::uint32_t>(plain.size()), blake3_hex(plain));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, plain);
}

TEST(ChunkCodec, DecompressFailures) {
  const Bytes ten = text_bytes("0123456789");
  const Bytes frame_of_ten = compressed(ten);
  const Bytes frame_of_nine = compressed(text_bytes("012345678"));
  const Bytes frame_of_eleven = compressed(text_bytes("0123456789A"));
  const Bytes truncated(frame_of_ten.begin(), frame_of_ten.end() - 1);
  const std::string ten_hash = blake3_hex(ten);

  struct Case {
    const char* name;
    Bytes stored;
    std::uint32_t size;
    std::string expected_hash;
    std::string message;  // of the Decompress error
  } cases[] = {
      {"one byte short", frame_of_nine, 10, ten_hash, "expected 10 bytes, got 9"},
      {"one byte long", frame_of_eleven, 10, ten_hash, "Destination buffer is too small"},
      {"not a frame", text_bytes("this is not a zstd frame at all"), 10, ten_hash, "Unknown frame descriptor"},
      {"truncated frame", truncated, 10, ten_hash, "Src size is incorrect"},
      {"empty input, size above 0", {}, 5, ten_hash, "expected 5 bytes, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decompress_chunk(c.stored, c.size, c.expected_hash);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ContentError::Kind::Decompress);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().text(), "decompression failed: " + c.message);
  }
}

TEST(ChunkCodec, WrongContentIsAHashMismatch) {
  const Bytes ten = text_bytes("0123456789");
  const std::string other = blake3_hex(std::string_view("9876543210"));
  auto result = decompress_chunk(compressed(ten), 10, other);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ContentError::Kind::HashMismatch);
  EXPECT_EQ(result.error().expected, other);
  EXPECT_EQ(result.error().actual, blake3_hex(ten));
  // Tests the chunk codec. compress_chunk makes a single zstd frame; decompress_chunk, or a
  // ChunkDecoder reused across chunks, turns it back and checks the declared size and the BLAKE3
  // hex hash. The tests cover round trips at several levels and byte-identical output from reused
  // compression contexts, on one thread and on several. They also cover decoder state not carrying
  // over between chunks, frames made by the zstd command-line tool, and the Decompress and
  // HashMismatch errors with their exact messages.
  EXPECT_EQ(result.error().text(), "hash mismatch: expected " + other + ", got " + blake3_hex(ten));
}

TEST(ChunkCodec, UpperCaseExpectedHashNeverMatches) {
  const Bytes ten = text_bytes("0123456789");
  std::string upper = blake3_hex(ten);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto result = decompress_chunk(compressed(ten), 10, upper);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ContentError::Kind::HashMismatch);
  EXPECT_EQ(result.error().expected, upper);
  EXPECT_EQ(result.error().actual, blake3_hex(ten));
}

TEST(ChunkCodec, EmptyStoredChunkIsTheEmptyChunk) {
  auto result = decompress_chunk({}, 0, kEmptyHash);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->empty());
}

// The size comes from a downloaded manifest: a huge one must not turn into a huge allocation.
TEST(ChunkCodec, SizeAboveTheLargestChunkIsRefused) {
  const Bytes zeros(kMaxChunkSize);
  const Bytes frame = compressed(zeros, 1);
  auto at_limit = decompress_chunk(frame, kMaxChunkSize, blake3_hex(zeros));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();

  for (std::uint32_t size : {kMaxChunkSize + 1, std::uint32_t{0xffffffff}}) {
    auto result = decompress_chunk(frame, size, blake3_hex(zeros));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ContentError::Kind::Decompress);
    EXPECT_EQ(result.error().message, "chunk size " + std::to_string(size) +
                                          " is above the largest chunk of 16777216 bytes");
  }
}

TEST(ChunkCodec, AnyLevelGivesADecodableFrame) {
  // zstd clamps out-of-range levels rather than failing; what matters is that any level gives
  // a frame that decodes.
  const Bytes plain = random_bytes<Bytes>(4096, 5);
  for (int level : {-5, 0, 22, 1000}) {
    auto frame = compress_chunk(plain, level);
    ASSERT_TRUE(frame.ok()) << level << ": " << frame.error();
    auto back = decompress_chunk(*frame, 4096, blake3_hex(plain));
    ASSERT_TRUE(back.ok()) << back.error().text();
  }
}

}  // namespace
}  // namespace playvane::core
