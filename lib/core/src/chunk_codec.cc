#include "playvane/core/chunk_codec.h"

#include <memory>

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

}  // namespace

Result<std::vector<std::uint8_t>, std::string> compress_chunk(std::span<const std::uint8_t> bytes, int level) {
  CCtxPtr cctx(ZSTD_createCCtx());
  if (!cctx) return fail(std::string("cannot create a zstd compression context"));

  std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return fail(std::string(ZSTD_getErrorName(rc)));
  rc = ZSTD_CCtx_loadDictionary(cctx.get(), nullptr, 0);
  if (ZSTD_isError(rc)) return fail(std::string(ZSTD_getErrorName(rc)));

  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t written =
      ZSTD_compress2(cctx.get(), frame.data(), frame.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(written)) return fail(std::string(ZSTD_getErrorName(written)));
  // Shrinking keeps the one allocation made at the bound.
  frame.resize(written);
  return frame;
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
