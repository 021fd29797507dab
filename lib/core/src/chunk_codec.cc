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
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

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

Result<std::vector<std::uint8_t>, ContentError> decompress_chunk(std::span<const std::uint8_t> stored,
                                                                std::uint32_t size,
                                                                std::string_view expected) {
  // `size` comes from a manifest the service sent; refusing it before allocating keeps a hostile
  // manifest from making us reserve up to 4 GiB per chunk in flight.
  if (size > kMaxChunkSize) {
    return fail(ContentError::decompress("chunk size " + std::to_string(size) + " is above the largest chunk of " +
                                         std::to_string(kMaxChunkSize) + " bytes"));
  }

  DCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return fail(ContentError::decompress("cannot create a zstd decompression context"));
  std::size_t rc = ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0);
  if (ZSTD_isError(rc)) return fail(ContentError::decompress(ZSTD_getErrorName(rc)));

  std::vector<std::uint8_t> out(size);
  const std::size_t produced =
      ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), stored.data(), stored.size());
  if (ZSTD_isError(produced)) return fail(ContentError::decompress(ZSTD_getErrorName(produced)));
  if (produced != size) {
    return fail(ContentError::decompress("expected " + std::to_string(size) + " bytes, got " +
                                         std::to_string(produced)));
  }

  std::string actual = blake3_hex(std::span<const std::uint8_t>(out));
  if (actual != expected) return fail(ContentError::hash_mismatch(std::string(expected), std::move(actual)));
  return out;
}

}  // namespace playvane::core
