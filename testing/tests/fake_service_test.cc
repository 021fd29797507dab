// The fake service's own protocol, driven through the real client: what the publisher, the
// sign-in and the join rely on.
#include "playvane/testing/fake_service.h"

#include <gtest/gtest.h>

#include "playvane/client/remote_client.h"
#include "playvane/core/chunk_codec.h"

namespace playvane::testing {
namespace {

using client::HttpReply;
using client::HttpRequest;
using client::RemoteClient;

// Each test gets a fresh FakeService and a real RemoteClient aimed at its url. The client's
// initializer reads service.url(), which works only because service is declared first and so is
// built first.
class FakeServiceTest : public ::testing::Test {
 protected:
  // Only a transport failure fails here; HTTP refusals such as 400 or 409 still arrive as ok
  // replies, which is what lets the tests compare statuses. On failure an empty HttpReply comes
  // back so the caller's own checks report the mismatch instead of crashing.
  HttpReply send(HttpRequest r) {
    auto reply = client->send(r);
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? std::move(reply).value() : HttpReply{};
  }
  // The path may carry its own query string; the token goes in a bearer authorization header.
  HttpRequest put(const std::string& path, const std::string& token, std::string body) {
    HttpRequest r;
    r.method = "PUT";
    r.url = service.url() + path;
    r.set_header("authorization", "Bearer " + token, true);
    r.body = std::move(body);
    return r;
  }

  FakeService service;
  // An immediately run lambda, so the client is ready before any test body runs. Throttling is not
  // read from the environment, and value() assumes creation succeeds.
  std::shared_ptr<RemoteClient> client = [this] {
    client::ClientOptions o;
    o.throttle_from_env = false;
    return RemoteClient::create(service.url(), o).value();
  }();
};

TEST_F(FakeServiceTest, PublishingOverHttpMakesTheVersionAvailable) {
  const std::string token = service.add_account("dev@example.com", "Dev");
  auto game = build_game("demo", "7", {{"bin/run", random_bytes(3000, 5), true}, {"x.txt", "x"}});
  // Builds the body from the frame hashes by hand. With hashes a and b the text is
  // {"hashes":["a","b", and the trailing comma then becomes ']'. This needs at least one frame,
  // which the two files of the game guarantee.
  std::string hashes = R"({"hashes":[)";
  for (const auto& [h, f] : game.frames) hashes += "\"" + h + "\",";
  hashes.back() = ']';
  hashes += "}";

  auto missing = send(client->post_json("/api/games/demo/chunks/missing?channel=stable", token, hashes));
  ASSERT_EQ(missing.status, 200) << missing.text();
  // The first "present" in the reply is an empty object, so nothing of the game is stored yet. If
  // any chunk were present, the first search would give npos or another position.
  EXPECT_EQ(missing.text().find("\"present\":{}"), missing.text().find("\"present\""));

  // A frame whose bytes are not its name is refused and not stored.
  const auto& [first_hash, first_frame] = *game.frames.begin();
  // The second frame's bytes are sent under the first frame's hash. The size header gives the
  // second frame's true plain size, so the only thing wrong is the name.
  const auto& [second_hash, second_frame] = *std::next(game.frames.begin());
  auto wrong = put("/api/games/demo/chunks/" + first_hash + "?channel=stable", token, second_frame);
  wrong.set_header("x-chunk-size", std::to_string(game.plain.at(second_hash).size()));
  EXPECT_EQ(send(wrong).status, 400);
  EXPECT_FALSE(service.chunk(first_hash));

  // Each real frame goes up under its own hash with its plain size; 201 means it was stored.
  for (const auto& [h, frame] : game.frames) {
    auto up = put("/api/games/demo/chunks/" + h + "?channel=stable", token, frame);
    up.set_header("x-chunk-size", std::to_string(game.plain.at(h).size()));
    EXPECT_EQ(send(up).status, 201);
  }
  auto again = send(client->post_json("/api/games/demo/chunks/missing?channel=stable", token, hashes));
  // After every upload nothing is missing. The present map gives the first hash the byte count of
  // its frame as sent, not its plain size.
  EXPECT_NE(again.text().find("\"missing\":[]"), std::string::npos);
  EXPECT_NE(again.text().find("\"" + first_hash + "\":" + std::to_string(first_frame.size())), std::string::npos);

  // The channel goes on as a query and the body is the manifest's JSON. The reply is the new
  // channel pointer, which must equal the one read back below.
  auto version = put("/api/games/demo/versions/7", token, core::manifest_to_json(game.manifest));
  version.add_query("channel", "stable").set_header("content-type", "application/json");
  auto created = send(version);
  ASSERT_EQ(created.status, 200) << created.text();
  auto pointer = client::read_channel_pointer(created.text());
  ASSERT_TRUE(pointer.ok());
  EXPECT_EQ(pointer->version, "7");

  auto fetched = client::fetch_pointer_fresh(*client, "demo", "stable");
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(*fetched, *pointer);
  auto manifest = client::fetch_manifest(*client, *fetched);
  ASSERT_TRUE(manifest.ok()) << manifest.error().text();
  EXPECT_EQ(*manifest, game.manifest);

  // The same version twice, and another account on an owned game, are refused.
  EXPECT_EQ(send(version).status, 409);
  // The game now belongs to the first account, so a second signed-in account gets 403 and no token
  // at all gets 401.
  const std::string stranger = service.add_account("s@example.com", "S");
  EXPECT_EQ(send(client->post_json("/api/games/demo/chunks/missing?channel=stable", stranger, hashes)).status, 403);
  EXPECT_EQ(send(client->post_json("/api/games/demo/chunks/missing?channel=stable", std::nullopt, hashes)).status,
            401);
}

// The manifest names a chunk that was never uploaded. The version is refused with "missing chunk",
// and no pointer is created for the channel.
TEST_F(FakeServiceTest, VersionWithAnUnknownChunkIsRefused) {
  const std::string token = service.add_account("dev@example.com", "Dev");
  auto game = build_game("demo", "1", {{"a", "abc"}});
  auto version = put("/api/games/demo/versions/1?channel=stable", token, core::manifest_to_json(game.manifest));
  auto reply = send(version);
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.text().find("missing chunk"), std::string::npos);
  EXPECT_FALSE(service.pointer_json("demo", "stable"));
}

TEST_F(FakeServiceTest, DeviceSignInAccountAndSignOut) {
  // Device sign-in: ask for a code, then poll with the device-code grant. Until the verification
  // page is opened, polling answers 400 with authorization_pending.
  auto code_reply = send(client->post_json("/api/auth/device/code", std::nullopt, R"({"client_id":"playvane-launcher"})"));
  auto code = json::parse<client::DeviceCode>(code_reply.text());
  ASSERT_TRUE(code.ok()) << code_reply.text();
  const std::string poll = R"({"client_id":"playvane-launcher","device_code":")" + code->device_code +
                           R"(","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})";
  auto pending = send(client->post_json("/api/auth/device/token", std::nullopt, poll));
  EXPECT_EQ(pending.status, 400);
  EXPECT_NE(pending.text().find("authorization_pending"), std::string::npos);

  // The verification page approves as the default account.
  EXPECT_EQ(send(client->get(code->verification_uri_complete)).status, 200);
  // Once the page is approved, the same poll returns the default account's token.
  auto done = send(client->post_json("/api/auth/device/token", std::nullopt, poll));
  ASSERT_EQ(done.status, 200);
  const std::string token = service.default_token();
  EXPECT_NE(done.text().find(token), std::string::npos);

  // The request is built once and sent again after sign-out, so the only thing that changes is the
  // token's revocation.
  auto me = client->get(service.url() + "/api/me");
  me.set_header("authorization", "Bearer " + token, true);
  auto account = send(me);
  EXPECT_EQ(account.status, 200);
  EXPECT_NE(account.text().find("player@example.com"), std::string::npos);

  EXPECT_EQ(send(client->post_json("/api/auth/sign-out", token, "{}")).status, 200);
  EXPECT_TRUE(service.revoked(token));
  EXPECT_EQ(send(me).status, 401);
}

// Version 1 goes on the default channel, and version 2 on a private playtest branch that any
// account may join.
TEST_F(FakeServiceTest, JoiningABranchAddsItToTheGrant) {
  PublishOptions open;
  open.channel = "playtest";
  open.private_channel = true;
  open.joinable = true;
  service.publish("demo", "1", {{"a", "abc"}});
  service.publish("demo", "2", {{"a", "abd"}}, open);
  const std::string token = service.add_account("p@example.com", "P");

  // Asks for the account's grant with an empty body. A reply that can't be parsed fails the test
  // and yields an empty GrantResponse.
  auto grant = [&] {
    auto r = send(client->post_json("/api/access/grant", token, ""));
    auto g = json::parse<client::GrantResponse>(r.text());
    EXPECT_TRUE(g.ok()) << r.text();
    return g.ok() ? std::move(g).value() : client::GrantResponse{};
  };
  auto before = grant();
  ASSERT_EQ(before.games.size(), 1u);
  const auto& branch = before.games[0].channels.at("playtest");
  // Before joining, the branch is offered (can_join) but not playable, and the grant does not
  // cover it.
  EXPECT_TRUE(branch.can_join);
  EXPECT_FALSE(branch.playable);
  client->set_grant(before.grant);
  EXPECT_FALSE(client->grant_covers("demo", "playtest"));

  // Joining an existing branch succeeds; a branch the game doesn't have answers 404.
  EXPECT_EQ(send(client->post_json("/api/games/demo/channels/playtest/join", token, "{}")).status, 200);
  EXPECT_EQ(send(client->post_json("/api/games/demo/channels/nope/join", token, "{}")).status, 404);
  // After joining, the new grant makes the branch playable. It lets the client read the private
  // pointer and its manifest.
  auto after = grant();
  EXPECT_TRUE(after.games[0].channels.at("playtest").playable);
  client->set_grant(after.grant);
  EXPECT_TRUE(client->grant_covers("demo", "playtest"));
  auto pointer = client::fetch_pointer_fresh(*client, "demo", "playtest");
  ASSERT_TRUE(pointer.ok()) << pointer.error().text();
  EXPECT_TRUE(pointer->is_private);
  auto manifest = client::fetch_manifest(*client, *pointer);
  EXPECT_TRUE(manifest.ok()) << manifest.error().text();

  // Signed out, the catalogue shows the public branch only.
  auto games = client::fetch_games(*client, std::nullopt);
  // With no token the catalogue lists one channel for the game: the public one, without the
  // private branch.
  ASSERT_TRUE(games.ok());
  EXPECT_EQ((*games)[0].channels.size(), 1u);
}

}  // namespace
}  // namespace playvane::testing
