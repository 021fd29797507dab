// The packed test page: every file of the folder is in the bundle, byte for byte, and the hash
// for the content security policy is the base64 SHA-256 of the script.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "page_scheme.h"
#include "playvane/shell/gobject_ptr.h"
#include "shell_test_page/page.h"

namespace playvane::shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so the comparison is byte for byte. A file that cannot
// be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks the path up under prefix + "/" + path. "<missing>" marks a path the resource lacks, so it
// is not confused with a packed file that is empty.
std::string packed(const PageBundle& bundle, const std::string& path) {
  GPtr<GBytes, g_bytes_unref> bytes(g_resource_lookup_data(bundle.resource, (bundle.prefix + "/" + path).c_str(),
                                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return "<missing>";
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  // The string copies the bytes before the GBytes reference held by GPtr is dropped at the end of
  // scope.
  return {data, size};
}

// SHA-256 gives 32 bytes, so the digest buffer fits exactly. Base64 of 32 bytes is 44 characters:
// 11 groups of 4, with one '=' of padding.
std::string base64_sha256(const std::string& bytes) {
  GPtr<GChecksum, g_checksum_free> sum(g_checksum_new(G_CHECKSUM_SHA256));
  g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum.get(), digest, &len);
  GPtr<char, g_free> text(g_base64_encode(digest, len));
  return text.get();
}

TEST(PagePack, EveryFileOfTheFolderIsServedUnchanged) {
  const PageBundle bundle = shell_test_page();
  const fs::path dir = SHELL_TEST_PAGE_DIR;
  int files = 0;
  // Each regular file is compared with its packed copy, looked up by its path relative to the
  // folder in forward slashes, as resource paths use them.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), dir).generic_string();
    EXPECT_EQ(packed(bundle, rel), read_file(entry.path())) << rel;
    ++files;
  }
  // Without this count, an empty folder would pass with no comparisons made.
  EXPECT_EQ(files, 3);
  EXPECT_NE(packed(bundle, "assets/bridge.js"), "<missing>");
  // A path that is not in the folder must not resolve, so packed() cannot be answering every
  // lookup.
  EXPECT_EQ(packed(bundle, "assets/none.js"), "<missing>");
}

TEST(PagePack, ScriptHashIsTheBase64Sha256OfTheScript) {
  const PageBundle bundle = shell_test_page();
  const std::string expected = "sha256-" + base64_sha256(read_file(fs::path(SHELL_TEST_PAGE_DIR) / "assets/test.js"));
  EXPECT_EQ(bundle.script_hash, expected);
  // In the policy it is quoted: 53 characters in all.
  EXPECT_EQ(("'" + bundle.script_hash + "'").size(), 53u);
  // Per this expectation, page_policy appends "; script-src 'self'" and the quoted hash to the
  // configured policy.
  EXPECT_EQ(page_policy("default-src 'self'", bundle.script_hash),
            "default-src 'self'; script-src 'self' '" + expected + "'");
}

TEST(PageScheme, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-C2xtlhaB.js", "text/javascript; charset=utf-8"},
      {"/assets/index-D647Asfu.css", "text/css; charset=utf-8"},
      {"/assets/schibsted-grotesk-latin-400-normal-abcdefgh.woff2", "font/woff2"},
      {"/assets/schibsted-grotesk-latin-400-normal-abcdefgh.woff", "font/woff"},
      {"/favicon.png", "image/png"},
      {"/assets/data.bin", "application/octet-stream"},
  };
  // An extension not in the table, such as .bin, falls back to application/octet-stream.
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// Only the playvane scheme with the host exactly localhost counts. A host that merely starts with
// localhost, the same host under https, and about:blank do not.
TEST(PageScheme, OwnContentIsOnlyThePageOrigin) {
  EXPECT_TRUE(is_own_content("playvane://localhost/index.html"));
  EXPECT_TRUE(is_own_content("playvane://localhost"));
  EXPECT_FALSE(is_own_content("playvane://localhost.evil.example/index.html"));
  EXPECT_FALSE(is_own_content("https://localhost/index.html"));
  EXPECT_FALSE(is_own_content("about:blank"));
}

}  // namespace
}  // namespace playvane::shell
