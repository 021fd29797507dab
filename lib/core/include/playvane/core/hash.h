// Content names: BLAKE3 hashes written as 64 lower-case hexadecimal characters.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace playvane::core {

using Digest = std::array<std::uint8_t, 32>;

// BLAKE3 (default mode, 32-byte output) of the bytes, as a hash text.
std::string blake3_hex(std::span<const std::uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);
// The hash text of a digest computed elsewhere (the SHA-256 of a manifest body).
std::string hex_digest(const Digest& digest);
// Whether a text is exactly 64 characters of 0-9 and a-f.
bool is_hash_text(std::string_view text);

// Incremental BLAKE3, for hashing a file while it is written or read in pieces.
// Threading: one thread at a time per hasher (the free functions above are thread-safe).
class Blake3Hasher {
 public:
  Blake3Hasher() { blake3_hasher_init(&h_); }
  void update(std::span<const std::uint8_t> bytes) { blake3_hasher_update(&h_, bytes.data(), bytes.size()); }
  void update(std::string_view bytes) { blake3_hasher_update(&h_, bytes.data(), bytes.size()); }
  std::string finish_hex() const;

 private:
  blake3_hasher h_;
};

}  // namespace playvane::core
