#include "playvane/core/chunk_codec.h"

#include <memory>
#include <new>

#include <zstd.h>

#include "playvane/core/hash.h"

namespace playvane::core {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

// What one thread keeps between chunks. A level-12 context sized for a chunk holds several MB of
// match tables, and a fresh one per chunk paid for them every time: the allocation, the page
// faults of fresh pages and the clearing. So did a fresh output buffer at the bound. Reused, both
// stay mapped and zstd reinitialises only what the next frame needs. The frame's bytes do not
// depend on the context's past: parameters and session are reset before every chunk.
struct ThreadCompressor {
  CCtxPtr context;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t capacity = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>, std::string> compress_chunk(std::span<const std::uint8_t> bytes, int level) {
  thread_local ThreadCompressor mine;
  if (!mine.context) mine.context.reset(ZSTD_createCCtx());
  if (!mine.context) return fail(std::string("cannot create a zstd compression context"));
  ZSTD_CCtx* cctx = mine.context.get();

  // Back to a new context's parameters (no dictionary, no checksum, content size written), then
  // the level.
  std::size_t rc = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) return fail(std::string(ZSTD_getErrorName(rc)));
  rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return fail(std::string(ZSTD_getErrorName(rc)));

  const std::size_t bound = ZSTD_compressBound(bytes.size());
  if (bound > mine.capacity) {
    // Only grows: chunks are at most kMaxChunkSize, so neither it nor the context outgrows that.
    mine.buffer.reset(new (std::nothrow) std::uint8_t[bound]);
    mine.capacity = mine.buffer ? bound : 0;
    if (!mine.buffer) return fail(std::string("cannot allocate ") + std::to_string(bound) + " bytes for a frame");
  }
  const std::size_t written = ZSTD_compress2(cctx, mine.buffer.get(), bound, bytes.data(), bytes.size());
  if (ZSTD_isError(written)) return fail(std::string(ZSTD_getErrorName(written)));
  return std::vector<std::uint8_t>(mine.buffer.get(), mine.buffer.get() + written);
}

void ChunkDecoder::ContextFree::operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }

ChunkDecoder::ChunkDecoder() = default;
ChunkDecoder::~ChunkDecoder() = default;

Result<std::span<const std::uint8_t>, ContentError> ChunkDecoder::decode(std::span<const std::uint8_t> stored,
                                                                         std::uint32_t size,
                                                                         std::string_view expected) {
  // `size` comes from a manifest the service sent; refusing it before allocating keeps a hostile
  // manifest from making us reserve up to 4 GiB per chunk in flight.
  if (size > kMaxChunkSize) {
    return fail(ContentError::decompress("chunk size " + std::to_string(size) + " is above the largest chunk of " +
                                         std::to_string(kMaxChunkSize) + " bytes"));
  }
  if (!context_) context_.reset(ZSTD_createDCtx());
  if (!context_) return fail(ContentError::decompress("cannot create a zstd decompression context"));
  // Back to a new context's state (no dictionary, default limits), whatever the last frame left.
  std::size_t rc = ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) return fail(ContentError::decompress(ZSTD_getErrorName(rc)));

  const std::span<std::uint8_t> out = out_.first(size);
  const std::size_t produced =
      ZSTD_decompressDCtx(context_.get(), out.data(), out.size(), stored.data(), stored.size());
  if (ZSTD_isError(produced)) return fail(ContentError::decompress(ZSTD_getErrorName(produced)));
  if (produced != size) {
    return fail(ContentError::decompress("expected " + std::to_string(size) + " bytes, got " +
                                         std::to_string(produced)));
  }

  std::string actual = blake3_hex(std::span<const std::uint8_t>(out));
  if (actual != expected) return fail(ContentError::hash_mismatch(std::string(expected), std::move(actual)));
  return std::span<const std::uint8_t>(out);
}

Result<std::vector<std::uint8_t>, ContentError> decompress_chunk(std::span<const std::uint8_t> stored,
                                                                std::uint32_t size,
                                                                std::string_view expected) {
  ChunkDecoder decoder;
  auto plain = decoder.decode(stored, size, expected);
  if (!plain) return fail(std::move(plain).error());
  return std::vector<std::uint8_t>(plain->begin(), plain->end());
}

}  // namespace playvane::core
