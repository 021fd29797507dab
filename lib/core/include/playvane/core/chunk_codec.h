// The stored form of a chunk: one zstd frame named by the BLAKE3 of its plain bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "playvane/core/content_error.h"
#include "playvane/core/result.h"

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

// Decodes one stored chunk into exactly `size` bytes and checks them against `expected`.
// Thread-safe: each call has its own context.
Result<std::vector<std::uint8_t>, ContentError> decompress_chunk(std::span<const std::uint8_t> stored,
                                                                std::uint32_t size,
                                                                std::string_view expected);

}  // namespace playvane::core
