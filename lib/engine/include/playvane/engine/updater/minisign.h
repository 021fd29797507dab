// Checking a launcher update against its minisign signature, with libsodium.
//
// A public key file is two lines: "untrusted comment: …" and the base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 key. A signature file is four: "untrusted comment: …"; the base64 of
// the algorithm ("ED": Ed25519 over the BLAKE2b-512 hash of the file; "Ed": legacy, over the file
// itself), the key id and the 64-byte signature; "trusted comment: <text>"; and the base64 of the
// global signature, Ed25519 over the 64 signature bytes followed by <text>. The configuration and
// the feed carry each file as the base64 of its whole text.
//
// The trusted comment may name the version the file was signed for as a "version:X" field among
// fields separated by blanks or tabs ("timestamp:1700000000\tfile:playvane\tversion:0.2.0").
//
// Threading: pure functions over plain values; libsodium is set up on first use, thread-safely.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::engine::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

// The public key from the base64 of its file's text (the configured form), or from the text.
Result<PublicKey, core::MessageError> parse_public_key(std::string_view base64_file_text);
Result<PublicKey, core::MessageError> parse_public_key_file(std::string_view file_text);

// The signature from the base64 of its file's text (the feed's form), or from the text.
Result<Signature, core::MessageError> parse_signature(std::string_view base64_file_text);
Result<Signature, core::MessageError> parse_signature_file(std::string_view file_text);

// Checks that `signature` was made by `key` over `data`, trusted comment included: the key ids
// must match, then the file signature, then the global signature must verify.
Status<core::MessageError> verify_signature(const PublicKey& key, const Signature& signature,
                                            std::span<const std::uint8_t> data);

// The X of the first "version:X" field of a trusted comment; none when there is no such field.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The whole check of a downloaded update: parses the feed's signature text, verifies it with
// `key`, and, when `require_signed_version`, requires the trusted comment to name
// `announced_version` (the version the feed announced).
Status<core::MessageError> verify_update(std::span<const std::uint8_t> data,
                                         std::string_view signature_base64, const PublicKey& key,
                                         std::string_view announced_version,
                                         bool require_signed_version);

}  // namespace playvane::engine::updater
