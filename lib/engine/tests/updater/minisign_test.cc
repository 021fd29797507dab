/*
 * Tests the check on a downloaded update's signature. MinisignKey makes key pairs and signatures
 * at run time with the minisign tool and hands them over in the feed's form. verify_update then
 * takes the content, that signature, a key from parse_public_key, the announced version and
 * whether a signed version is required. Each test expects either success or one exact error text,
 * so the wording of the messages is part of what is checked. parse_signature and signed_version
 * are also tested on their own, the latter on a table of trusted comments.
 */
#include "playvane/engine/updater/minisign.h"

#include <gtest/gtest.h>

#include "minisign_tool.h"
#include "playvane/engine/updater/updater_config.h"

namespace playvane::engine::updater {
namespace {

using testing::base64;
using testing::MinisignKey;

// Expected when the signed version is required but the trusted comment has no version field; kept
// in one place so its exact wording is compared once.
const std::string kNoVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// A view of the string's own bytes, so the string must outlive the span; each content string here
// lives through the whole verify_update call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The .minisig file's text back from the feed's form.
std::string signature_file(const std::string& feed_form) {
  // The decoded text is shorter than its base64, so a buffer of the input's size is enough; it is
  // then cut to the length libsodium wrote. A failed decode marks the test failed but still
  // returns what was decoded.
  std::string out(feed_form.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), feed_form.data(),
                              feed_form.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

class MinisignTest : public ::testing::Test {
 protected:
  // On a parse failure the test is marked failed and an empty PublicKey comes back, so the
  // caller's own check fails instead of reading a missing value.
  PublicKey key_of(const MinisignKey& k) {
    auto key = parse_public_key(k.pubkey());
    EXPECT_TRUE(key.ok()) << key.error().text();
    return key.ok() ? *key : PublicKey{};
  }

  MinisignKey signer_;
  const std::string content_ = playvane::testing::random_bytes(100000, 7);
};

TEST_F(MinisignTest, TheConfiguredKeyIsAMinisignPublicKey) {
  EXPECT_EQ(kUpdaterPubkey.size(), 152u);
  auto key = parse_public_key(kUpdaterPubkey);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(key_id_text(key->key_id), "71D78B752419ECCF");
}

TEST_F(MinisignTest, AGoodUpdateVerifies) {
  // Both signing forms: prehashed (BLAKE2b of the content) and legacy (the content itself);
  // parsed->prehashed must tell them apart.
  for (bool legacy : {false, true}) {
    const auto sig = signer_.sign(content_, "timestamp:1700000000\tfile:playvane\tversion:0.2.0", legacy);
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1700000000\tfile:playvane\tversion:0.2.0");
    // With the last argument true the version must be signed; it is 0.2.0 here, the same as the
    // announced one.
    auto ok = verify_update(bytes_of(content_), sig, key_of(signer_), "0.2.0", true);
    EXPECT_TRUE(ok.ok()) << (legacy ? "legacy: " : "") << ok.error().text();
  }
}

TEST_F(MinisignTest, AnotherKeyIsRefusedByItsId) {
  MinisignKey other;
  const auto sig = other.sign(content_, "version:0.2.0");
  auto ok = verify_update(bytes_of(content_), sig, key_of(signer_), "0.2.0", true);
  ASSERT_FALSE(ok.ok());
  // The refusal names both ids, so the expected text takes the other key's id from its parsed
  // signature.
  const auto other_id = key_id_text(parse_signature(sig)->key_id);
  EXPECT_EQ(ok.error().text(), "the update was signed with key " + other_id + ", but this launcher only trusts key " +
                                   key_id_text(key_of(signer_).key_id));
}

// A key that claims the signer's id but is another key: only the signature check can tell.
TEST_F(MinisignTest, AnotherKeyWithTheSameIdIsRefusedBySignature) {
  MinisignKey other;
  PublicKey impostor = key_of(other);
  // Giving another key the signer's id gets it past the id comparison, so only the signature check
  // against the content can refuse it.
  impostor.key_id = key_of(signer_).key_id;
  const auto sig = signer_.sign(content_, "version:0.2.0");
  auto ok = verify_update(bytes_of(content_), sig, impostor, "0.2.0", true);
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().text(), "the update's signature does not match its content");
}

TEST_F(MinisignTest, OneChangedByteIsRefused) {
  for (bool legacy : {false, true}) {
    const auto sig = signer_.sign(content_, "version:0.2.0", legacy);
    std::string changed = content_;
    // Flips the lowest bit of the byte at offset 50000: one changed byte, in either signing form.
    changed[changed.size() / 2] ^= 0x01;
    auto ok = verify_update(bytes_of(changed), sig, key_of(signer_), "0.2.0", true);
    ASSERT_FALSE(ok.ok());
    EXPECT_EQ(ok.error().text(), "the update's signature does not match its content");
  }
}

// The version lives in the trusted comment; rewriting it there must break the global signature.
TEST_F(MinisignTest, AnEditedTrustedCommentIsRefused) {
  std::string file = signature_file(signer_.sign(content_, "timestamp:1\tversion:0.2.0"));
  const auto at = file.find("version:0.2.0");
  ASSERT_NE(at, std::string::npos);
  // Rewrites the 13 characters of "version:0.2.0" in the .minisig text. The announced version is
  // the edited 0.3.0, so the version check cannot be what refuses it; the trusted comment's own
  // signature must.
  file.replace(at, 13, "version:0.3.0");
  auto ok = verify_update(bytes_of(content_), base64(file), key_of(signer_), "0.3.0", true);
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().text(), "the update signature's trusted comment does not verify");
}

TEST_F(MinisignTest, TheSignedVersionMustBeTheAnnouncedOne) {
  const auto no_version = signer_.sign(content_, "timestamp:1700000000\tfile:playvane");
  auto ok = verify_update(bytes_of(content_), no_version, key_of(signer_), "0.2.0", true);
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().text(), kNoVersion);
  // With the requirement off, a signature without a version is accepted.
  EXPECT_TRUE(verify_update(bytes_of(content_), no_version, key_of(signer_), "0.2.0", false).ok());

  // Fields separated by a space rather than a tab: the version is still found, and its mismatch is
  // the error.
  const auto older = signer_.sign(content_, "timestamp:1700000000 version:0.1.5");
  ok = verify_update(bytes_of(content_), older, key_of(signer_), "0.2.0", true);
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(ok.error().text(),
            "The update was signed for version 0.1.5 but the update endpoint announced version 0.2.0. The endpoint "
            "response may have been tampered with to force installing a different release.");
}

TEST_F(MinisignTest, SignedVersionField) {
  const struct {
    const char* comment;
    std::optional<std::string> version;
  } cases[] = {
      {"timestamp:1700000000\tfile:playvane\tversion:0.2.0", "0.2.0"},
      {"version:1.0.0-rc.1+b7", "1.0.0-rc.1+b7"},
      {"  version:0.2.0  ", "0.2.0"},
      {"version:0.2.0 version:0.3.0", "0.2.0"},
      {"version:", ""},
      {"timestamp:1700000000\tfile:playvane", std::nullopt},
      {"myversion:0.2.0 version 0.2.0", std::nullopt},
      {"", std::nullopt},
  };
  // From the table: the first version field wins, spaces around it are dropped, an empty value is
  // "" rather than no value, and neither "myversion:" nor "version" without a colon counts.
  for (const auto& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
}

TEST_F(MinisignTest, MalformedSignaturesAreRefused) {
  const auto good = signature_file(signer_.sign(content_, "version:0.2.0"));
  // The end of the untrusted comment line; the cases below rebuild the file around it.
  const auto first_nl = good.find('\n');
  const struct {
    std::string feed_form;
    const char* error;
  } cases[] = {
      {"not base64!", "the update signature is not valid: not base64"},
      {base64("untrusted comment: x\n"), "the update signature is not valid: expected four lines"},
      {base64("hello" + good.substr(first_nl)),
       "the update signature is not valid: the first line is not an untrusted comment"},
      {base64(good.substr(0, first_nl + 1) + "RWQ=" + good.substr(good.find('\n', first_nl + 1))),
       "the update signature is not valid: the signature line is malformed"},
  };
  for (const auto& c : cases) {
    auto ok = verify_update(bytes_of(content_), c.feed_form, key_of(signer_), "0.2.0", true);
    ASSERT_FALSE(ok.ok()) << c.error;
    EXPECT_EQ(ok.error().text(), c.error);
  }
  // Line breaks inside the feed's base64 are tolerated, and so are CRLF line ends in the file.
  std::string crlf;
  // Every LF becomes CRLF before encoding; then a newline goes into the base64 itself at offset
  // 40.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string wrapped = base64(crlf);
  wrapped.insert(40, "\n");
  EXPECT_TRUE(verify_update(bytes_of(content_), wrapped, key_of(signer_), "0.2.0", true).ok());
}

}  // namespace
}  // namespace playvane::engine::updater
