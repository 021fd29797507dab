// Signing fixtures for the updater's tests with the real minisign tool: a key pair made at run
// time (no password) and signatures in the feed's form (the base64 of the .minisig file's text).
//
// Threading: a MinisignKey belongs to one test.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "playvane/testing/temp_dir.h"

namespace playvane::engine::updater::testing {

using playvane::testing::read_bytes;
using playvane::testing::run_command;
using playvane::testing::shell_quote;

inline std::string base64(std::string_view bytes) {
  if (sodium_init() < 0) ADD_FAILURE() << "sodium_init";
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class MinisignKey {
 public:
  MinisignKey() {
    int rc = -1;
    const auto out = run_command("minisign -G -W -p " + shell_quote(pub_.string()) + " -s " +
                                     shell_quote(sec_.string()) + " 2>&1",
                                 rc);
    EXPECT_EQ(rc, 0) << "minisign -G: " << out;
  }

  // The public key as the configuration holds it: base64 of the .pub file's text.
  std::string pubkey() const { return base64(read_bytes(pub_)); }

  // The signature of `content` in the feed's form. `legacy` signs the file itself ("Ed") instead
  // of its BLAKE2b hash ("ED").
  std::string sign(std::string_view content, const std::string& trusted_comment, bool legacy = false) const {
    const auto file = dir_.write("content-" + std::to_string(++count_), content);
    const auto sig = file.string() + ".minisig";
    int rc = -1;
    const auto out = run_command(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " +
                                     shell_quote(sec_.string()) + " -m " + shell_quote(file.string()) +
                                     " -x " + shell_quote(sig) + " -t " + shell_quote(trusted_comment) +
                                     " 2>&1",
                                 rc);
    EXPECT_EQ(rc, 0) << "minisign -S: " << out;
    return base64(read_bytes(sig));
  }

 private:
  playvane::testing::TempDir dir_;
  std::filesystem::path pub_ = dir_ / "key.pub";
  std::filesystem::path sec_ = dir_ / "key.sec";
  mutable int count_ = 0;
};

}  // namespace playvane::engine::updater::testing
