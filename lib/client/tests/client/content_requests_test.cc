/*
 * Checks catalogue, pointer and manifest requests against the fake service: which host and path
 * each goes to, which headers it carries, how branch names are escaped, and the order in which a
 * fetched manifest is verified. A catalogue reply can move the content host, and later pointer and
 * manifest fetches use the new host. A grant from the access endpoint switches covered branches to
 * the server's private routes. Tests read the service's request log, usually after clear_log, to
 * see the exact target requested.
 */
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "playvane/core/manifest.h"

namespace playvane::client {
namespace {

using playvane::testing::FakeService;
using playvane::testing::Fault;
using playvane::testing::FileSpec;
using playvane::testing::PublishOptions;

// Two files, one of 3000 random bytes and one short text, so the manifest has a files[1] for the
// unsafe-path case below.
std::vector<FileSpec> small_build() {
  return {{"bin/game", playvane::testing::random_bytes(3000, 7), true}, {"data/a.txt", "hello"}};
}

TEST_F(ServiceTest, CatalogueSetsAndResetsTheContentHost) {
  service.publish("demo", "1", small_build());
  service.set_cdn(service.url() + "/mirror//");
  auto games = fetch_games(*client, std::nullopt);
  ASSERT_TRUE(games.ok()) << games.error().text();
  ASSERT_EQ(games->size(), 1u);
  EXPECT_EQ((*games)[0].slug, "demo");
  // Trailing slashes in the cdn field are dropped, so "/mirror//" becomes "/mirror".
  EXPECT_EQ(client->cdn_base(), service.url() + "/mirror");

  // Content now comes from the named host.
  auto pointer = fetch_pointer(*client, pointer_request(*client, "demo", "stable"), "demo/stable");
  ASSERT_TRUE(pointer.ok()) << pointer.error().text();
  EXPECT_EQ(service.requests_to("/mirror/channels/demo/stable.json").size(), 1u);

  // A failed catalogue leaves the host alone; a reply without `cdn` restores the default.
  Fault down;
  down.path_prefix = "/api/games";
  down.status = 500;
  service.add_fault(down);
  // A 500 on the catalogue must leave the host learnt from the earlier reply in place.
  EXPECT_FALSE(fetch_games(*client, std::nullopt).ok());
  EXPECT_EQ(client->cdn_base(), service.url() + "/mirror");
  service.set_cdn(std::nullopt);
  // With a token, the catalogue request carries a bearer header but neither the grant header nor
  // an origin header.
  ASSERT_TRUE(fetch_games(*client, "tok").ok());
  EXPECT_EQ(client->cdn_base(), service.url() + "/cdn");

  const auto log = service.requests_to("/api/games");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().header("authorization"), "Bearer tok");
  EXPECT_FALSE(log.back().header("x-playvane-grant"));
  EXPECT_FALSE(log.back().header("origin"));
}

// A 200 whose games entry lacks required fields fails to decode; that is reported as a network
// decode error, and not as unreachable.
TEST_F(ServiceTest, UndecodableCatalogueIsANetworkDecodeError) {
  Fault odd;
  odd.path_prefix = "/api/games";
  odd.status = 200;
  odd.body = R"({"games":[{"slug":"g"}]})";
  service.add_fault(odd);
  auto r = fetch_games(*client, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "network: error decoding response body");
  EXPECT_FALSE(r.error().is_unreachable());
}

// Without a grant, the private beta branch is simply not found on the public path.
TEST_F(ServiceTest, PrivateAndPublicPointerPaths) {
  service.publish("demo", "1", small_build());
  PublishOptions priv;
  priv.channel = "beta";
  priv.private_channel = true;
  service.publish("demo", "2", small_build(), priv);

  // No grant: the public API path, no grant header.
  auto pub = fetch_pointer_fresh(*client, "demo", "stable");
  ASSERT_TRUE(pub.ok()) << pub.error().text();
  EXPECT_EQ(pub->version, "1");
  auto hidden = fetch_pointer_fresh(*client, "demo", "beta");
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error().text(), "not found: demo/beta");

  // With a grant for beta: the private path with ?fresh=1 for beta, the public one for stable,
  // both carrying the grant.
  const std::string token = service.add_account("p@example.com", "P");
  service.allow(token, "demo", "beta");
  // The grant comes from the service's own endpoint, for an account allowed demo/beta.
  auto sent = client->send(client->post_json("/api/access/grant", token, ""));
  ASSERT_TRUE(sent.ok());
  auto grant = json::parse<GrantResponse>(sent->text());
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  client->set_grant(grant->grant);
  ASSERT_TRUE(client->grant_covers("demo", "beta"));

  service.clear_log();
  // fetch_pointer_fresh takes the private route with ?fresh=1 only for branches the grant covers,
  // and uncovered ones keep the public route. Both requests carry the grant header while a grant
  // is set.
  auto beta = fetch_pointer_fresh(*client, "demo", "beta");
  ASSERT_TRUE(beta.ok()) << beta.error().text();
  EXPECT_TRUE(beta->is_private);
  auto stable = fetch_pointer_fresh(*client, "demo", "stable");
  ASSERT_TRUE(stable.ok());
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/api/private/channels/demo/beta?fresh=1");
  EXPECT_EQ(log[0].header("x-playvane-grant"), grant->grant);
  EXPECT_EQ(log[1].target, "/api/games/demo/channels/stable");
  EXPECT_EQ(log[1].header("x-playvane-grant"), grant->grant);

  // The refresh's request: no ?fresh, and the content host for branches the grant doesn't cover.
  EXPECT_EQ(pointer_request(*client, "demo", "beta").url, service.url() + "/api/private/channels/demo/beta");
  EXPECT_EQ(pointer_request(*client, "demo", "stable").url, service.url() + "/cdn/channels/demo/stable.json");

  // The private manifest is asked of the server by game and version.
  service.clear_log();
  // A private pointer's manifest is fetched from the server by game and version, not from the
  // content host by key.
  auto m = fetch_manifest(*client, *beta);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->version, "2");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/api/private/manifests/demo/2.json");
}

// A branch name is the service's text: whatever it holds, it stays one path segment and reaches
// the service whole, rather than starting a query or a fragment.
TEST_F(ServiceTest, BranchNamesAreSentAsOnePathSegment) {
  // Each branch is published before it is fetched, and both the fresh server path and the
  // content-host pointer must resolve it.
  for (const std::string branch : {"be#ta", "a b", "x?y=1", ".", ".."}) {
    PublishOptions options;
    options.channel = branch;
    service.publish("demo", "1", small_build(), options);
    service.clear_log();
    auto pointer = fetch_pointer_fresh(*client, "demo", branch);
    ASSERT_TRUE(pointer.ok()) << branch << ": " << pointer.error().text();
    EXPECT_EQ(pointer->channel, branch);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path, "/api/games/demo/channels/" + branch) << branch;
    auto cdn = fetch_pointer(*client, pointer_request(*client, "demo", branch), "demo/" + branch);
    ASSERT_TRUE(cdn.ok()) << branch << ": " << cdn.error().text();
  }
  // Reserved characters become percent escapes, and dot segments are escaped too, so "." and ".."
  // stay literal segments.
  EXPECT_EQ(pointer_request(*client, "demo", "be#ta").url, service.url() + "/cdn/channels/demo/be%23ta.json");
  EXPECT_EQ(pointer_request(*client, "demo", "..").url, service.url() + "/cdn/channels/demo/%2E%2E.json");
  // The test server decodes %2F before routing, so this one is checked on the address alone.
  EXPECT_EQ(pointer_request(*client, "demo", "a/b").url, service.url() + "/cdn/channels/demo/a%2Fb.json");
}

TEST_F(ServiceTest, PublicManifestComesFromTheContentHostByKey) {
  const auto published = service.publish("demo", "1", small_build());
  auto pointer = fetch_pointer_fresh(*client, "demo", "stable");
  ASSERT_TRUE(pointer.ok());
  service.clear_log();
  auto m = fetch_manifest(*client, *pointer);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(*m, published.manifest);
  // The manifest is requested at /cdn/ plus the pointer's manifest_key.
  EXPECT_EQ(service.requests()[0].path, "/cdn/" + pointer->manifest_key);
}

// The rows pin the checking order. The digest is compared first and case-sensitively, so even an
// unsupported format with a wrong digest fails as Integrity. Only bytes that match are parsed and
// validated (JSON, format, safe paths) as Content. The version must then match the pointer's.
TEST_F(ServiceTest, ManifestChecksInOrder) {
  const auto good = service.publish("demo", "1", small_build());
  core::Manifest other = good.manifest;
  other.version = "9";
  core::Manifest unsafe = good.manifest;
  unsafe.files[1].path = "../evil";
  core::Manifest v2 = good.manifest;
  v2.format = 2;
  const std::string other_json = core::manifest_to_json(other);
  const std::string unsafe_json = core::manifest_to_json(unsafe);
  const std::string v2_json = core::manifest_to_json(v2);
  const std::string junk = "not json";
  const std::string digest = playvane::testing::sha256_hex(good.manifest_json);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // An empty text means the row checks only the kind.
  struct Case {
    std::string what;
    std::string bytes;
    std::string claimed;  // the pointer's digest
    ClientError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"wrong digest", good.manifest_json, std::string(64, '0'), ClientError::Kind::Integrity,
       "integrity check failed: manifest digest " + digest + " != " + std::string(64, '0')},
      {"upper-case digest", good.manifest_json, upper, ClientError::Kind::Integrity,
       "integrity check failed: manifest digest " + digest + " != " + upper},
      {"format 2, wrong digest", v2_json, digest, ClientError::Kind::Integrity, ""},
      {"format 2", v2_json, playvane::testing::sha256_hex(v2_json), ClientError::Kind::Content,
       "invalid manifest: unsupported format 2"},
      {"unsafe path", unsafe_json, playvane::testing::sha256_hex(unsafe_json), ClientError::Kind::Content,
       "invalid manifest: unsafe path \"../evil\""},
      {"not json", junk, playvane::testing::sha256_hex(junk), ClientError::Kind::Content, ""},
      {"other version", other_json, playvane::testing::sha256_hex(other_json), ClientError::Kind::Integrity,
       "integrity check failed: manifest doesn't match its pointer"},
  };
  for (const auto& c : cases) {
    // set_raw_version serves these exact bytes as version 1 of demo/stable, with the claimed
    // digest in its pointer.
    service.set_raw_version("demo", "stable", "1", c.bytes, c.claimed);
    auto pointer = fetch_pointer_fresh(*client, "demo", "stable");
    ASSERT_TRUE(pointer.ok()) << c.what;
    auto m = fetch_manifest(*client, *pointer);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error().kind, c.kind) << c.what << ": " << m.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(m.error().text(), c.text) << c.what;
    }
    // Junk bytes must surface as the content error's Json kind.
    if (c.what == "not json") {
      EXPECT_EQ(m.error().content.kind, core::ContentError::Kind::Json);
    }
  }
}

TEST_F(ServiceTest, MissingManifestIsNotFound) {
  service.publish("demo", "1", small_build());
  auto pointer = fetch_pointer_fresh(*client, "demo", "stable");
  ASSERT_TRUE(pointer.ok());
  // The key points at a manifest that was never published, so the content host answers 404, which
  // becomes NotFound naming "manifest".
  pointer->manifest_key = "manifests/demo/404.json";
  auto m = fetch_manifest(*client, *pointer);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "not found: manifest");
}

}  // namespace
}  // namespace playvane::client
