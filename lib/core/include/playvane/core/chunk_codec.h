// The stored form of a chunk: one zstd frame named by the BLAKE3 of its plain bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "playvane/core/byte_buffer.h"
#include "playvane/core/content_error.h"
#include "playvane/core/result.h"

struct ZSTD_DCtx_s;

namespace playvane::core {

// The level at which published chunks are compressed.
inline constexpr int kPublishLevel = 12;
// The largest chunk the chunker can cut; a stored chunk claiming more is refused before any
// buffer is allocated for it.
inline constexpr std::uint32_t kMaxChunkSize = 16u * 1024 * 1024;

// One zstd frame holding the bytes (content size in the header, no checksum, no dictionary).
// The error is the library's name for what went wrong.
// Thread-safe: each thread keeps one compression context and one output buffer (as large as the
// largest frame it has made), reused by its later calls and freed when the thread ends. The
// frame is the same, byte for byte, as a fresh context makes.
Result<std::vector<std::uint8_t>, std::string> compress_chunk(std::span<const std::uint8_t> bytes, int level);

// Decodes stored chunks one after another, as each of the installer's fetch workers does: one zstd
// decompression context and one output buffer serve all of them. A fresh context and a fresh,
// zero-filled buffer per chunk cost more than decoding a chunk that compresses well.
//
// Threading: an object belongs to one thread at a time; distinct objects share nothing.
class ChunkDecoder {
 public:
  ChunkDecoder();
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // Decodes one stored chunk into exactly `size` bytes and checks them against `expected`. The
  // bytes are the decoder's: valid until its next call. A size above kMaxChunkSize is refused
  // before the buffer grows. Whatever an earlier call decoded or failed on has no effect.
  Result<std::span<const std::uint8_t>, ContentError> decode(std::span<const std::uint8_t> stored, std::uint32_t size,
                                                             std::string_view expected);

 private:
  struct ContextFree {
    void operator()(ZSTD_DCtx_s* d) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, ContextFree> context_;
  ByteBuffer out_;
};

// decode of a decoder of its own, the bytes copied out: for a single chunk now and then.
// Thread-safe.
Result<std::vector<std::uint8_t>, ContentError> decompress_chunk(std::span<const std::uint8_t> stored,
                                                                std::uint32_t size,
                                                                std::string_view expected);

}  // namespace playvane::core
