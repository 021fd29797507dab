/*
 * Produces BLAKE3 digests as lower-case hex: blake3_hex runs one hasher over the bytes, and
 * finish_hex and hex_digest write two digits per byte, high nibble first. is_hash_text accepts
 * exactly that form when it has 64 characters.
 */
#include "playvane/core/hash.h"

namespace playvane::core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first, so byte 0xA7 gives 'a' then '7'.
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string blake3_hex(std::string_view bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string hex_digest(const Digest& digest) { return hex_of(digest.data(), digest.size()); }

bool is_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower_hex = c >= 'a' && c <= 'f';
    // Upper-case hex is refused, so only the form hex_of writes passes.
    if (!digit && !lower_hex) return false;
  }
  return true;
}

std::string Blake3Hasher::finish_hex() const {
  Digest digest;
  blake3_hasher_finalize(&h_, digest.data(), digest.size());
  return hex_digest(digest);
}

}  // namespace playvane::core
