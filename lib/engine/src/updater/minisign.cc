/*
 * Reads minisign public keys and signature files and checks downloads against them with
 * libsodium's Ed25519. verify_update is the entry point. parse_signature strips an outer base64
 * layer, and parse_signature_file splits the four lines. verify_signature then checks the key id,
 * the signature over the data, and the global signature over the trusted comment. Only after that
 * does signed_version read the version from the comment. Keys follow the same two-step route
 * through parse_public_key and parse_public_key_file, and both decoding and verifying first call
 * ensure_sodium.
 */
#include "playvane/engine/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>


namespace playvane::engine::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The function-local static makes sodium_init run once, and a failure is remembered for every
// later call.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;  // thread-safe; 1 when already set up
  return ready;
}

// Standard base64 with padding; `blanks` lets line breaks and spaces stand between characters.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, bool blanks) {
  if (!ensure_sodium()) return std::nullopt;
  // Every 4 characters decode to at most 3 bytes; the extra 3 leave room for a final partial
  // group. The vector is cut to the real length afterwards.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // A zero return is not enough on its own: `end` must also reach the end of the text, so trailing
  // non-base64 characters are rejected rather than silently ignored.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), blanks ? " \t\r\n" : nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// A view into `bytes`, valid only while that vector lives. This is why callers keep the decoded
// vector in a named local.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file's lines without their "\n" or "\r\n"; a final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // For example, 'a\r\nb\n' gives 'a' and 'b', while 'a\n\nb' keeps the empty middle line, so
    // the line-count checks below see three lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Every key error carries the same outer context.
core::MessageError bad_key(std::string why) {
  return core::MessageError(std::move(why)).context("the updater's public key is not valid");
}
core::MessageError bad_signature(std::string why) {
  return core::MessageError(std::move(why)).context("the update signature is not valid");
}

}  // namespace

// Bytes are written last to first as upper-case hex, two digits each. For example, id bytes 01 02
// … 08 give '0807060504030201'.
std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 15];
  }
  return out;
}

Result<PublicKey, core::MessageError> parse_public_key(std::string_view base64_file_text) {
  // The configured key is base64 of a whole key file, so line breaks and spaces may appear in it.
  // The inner key line may not contain any.
  const auto text = base64_decode(base64_file_text, true);
  if (!text) return fail(bad_key("not base64"));
  return parse_public_key_file(as_text(*text));
}

Result<PublicKey, core::MessageError> parse_public_key_file(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 2) return fail(bad_key("expected a comment line and a key line"));
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail(bad_key("the first line is not an untrusted comment"));
  const auto raw = base64_decode(lines[1], false);
  // 2 bytes of algorithm, 8 of key id and 32 of Ed25519 public key: 42 in all.
  if (!raw || raw->size() != 2 + 8 + 32) return fail(bad_key("the key line is not a minisign key"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail(bad_key("unsupported key algorithm"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature, core::MessageError> parse_signature(std::string_view base64_file_text) {
  const auto text = base64_decode(base64_file_text, true);
  if (!text) return fail(bad_signature("not base64"));
  return parse_signature_file(as_text(*text));
}

Result<Signature, core::MessageError> parse_signature_file(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  // The four lines are: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4) return fail(bad_signature("expected four lines"));
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail(bad_signature("the first line is not an untrusted comment"));
  if (!lines[2].starts_with(kTrustedPrefix)) return fail(bad_signature("the third line is not a trusted comment"));

  const auto raw = base64_decode(lines[1], false);
  // 2 algorithm bytes, 8 key id bytes and 64 signature bytes: 74 in all.
  if (!raw || raw->size() != 2 + 8 + 64) return fail(bad_signature("the signature line is malformed"));
  Signature sig;
  // 'ED' marks a signature over the BLAKE2b hash of the data, and 'Ed' one over the data itself.
  // The flag chooses the branch taken in verify_signature.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') sig.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') sig.prehashed = false;
  else return fail(bad_signature("unsupported signature algorithm"));
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);

  // Kept as the raw text after the prefix, because the global signature is checked over exactly
  // these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = base64_decode(lines[3], false);
  if (!global || global->size() != 64) return fail(bad_signature("the global signature is malformed"));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status<core::MessageError> verify_signature(const PublicKey& key, const Signature& signature,
                                            std::span<const std::uint8_t> data) {
  if (!ensure_sodium()) return fail(core::MessageError("libsodium could not be initialised"));
  // A different key id fails early, with both ids in the message, before any cryptographic work is
  // done.
  if (signature.key_id != key.key_id) {
    return fail(core::MessageError("the update was signed with key " + key_id_text(signature.key_id) +
                                   ", but this launcher only trusts key " + key_id_text(key.key_id)));
  }
  bool good;
  if (signature.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, which gives the unkeyed 512-bit BLAKE2b digest that the
    // 'ED' signature covers.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    good = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                       key.key.data()) == 0;
  } else {
    good = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                       key.key.data()) == 0;
  }
  if (!good) return fail(core::MessageError("the update's signature does not match its content"));

  // The global signature covers the 64 signature bytes followed by the trusted comment text, which
  // ties the comment to this particular signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return fail(core::MessageError("the update signature's trusted comment does not verify"));
  return {};
}

// Splits on spaces and tabs and returns the rest of the first token that begins with 'version:'.
// For example, 'timestamp:1 version:1.2.3 file:x' gives '1.2.3', while a token such as
// 'myversion:2' does not match.
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
    const auto field = comment.substr(start, i - start);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
  }
  return std::nullopt;
}

Status<core::MessageError> verify_update(std::span<const std::uint8_t> data,
                                         std::string_view signature_base64, const PublicKey& key,
                                         std::string_view announced_version,
                                         bool require_signed_version) {
  auto signature = parse_signature(signature_base64);
  if (!signature.ok()) return fail(std::move(signature).error());
  // Checked before the comment is read, so the version can only come from a comment that the
  // global signature has vouched for.
  if (auto ok = verify_signature(key, *signature, data); !ok.ok()) return ok;
  // Without the requirement, a valid signature is enough and the comment is never consulted.
  if (!require_signed_version) return {};

  const auto signed_for = signed_version(signature->trusted_comment);
  if (!signed_for) {
    return fail(core::MessageError(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`."));
  }
  // Semantic versions are equal only when their texts are, so the texts are compared.
  if (*signed_for != announced_version) {
    return fail(core::MessageError(
        "The update was signed for version " + *signed_for + " but the update endpoint announced version " +
        std::string(announced_version) +
        ". The endpoint response may have been tampered with to force installing a different release."));
  }
  return {};
}

}  // namespace playvane::engine::updater
