// The fake service's studio API, driven over loopback by the publisher's client exactly as the
// launcher's studio pages send it: the calls, the roles' permissions, the expose conflict, API
// tokens and the activity log.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "playvane/core/manifest.h"
#include "playvane/publisher/publish.h"
#include "playvane/publisher/publisher_client.h"
#include "playvane/testing/fake_service.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::testing {
namespace {

using nlohmann::json;

// One reply from the service: its status, the body parsed as JSON, and the raw text for failure
// messages.
struct Answer {
  int status = 0;
  json body;
  std::string text;

  // Gives the reply's "error" field, or an empty string when the body is not a JSON object, for
  // example when it did not parse.
  std::string error() const { return body.is_object() ? body.value("error", std::string()) : std::string(); }
};

// Members are built in declaration order, service first and then the accounts. The constructor
// body runs after all of them, so every token exists when the studio, its members and the ashfall
// game are set up. The outsider is never added.
class StudioRoutesTest : public ::testing::Test {
 protected:
  StudioRoutesTest() {
    service.add_studio("north", "Northwind", owner);
    service.add_studio_member("north", admin, "admin");
    service.add_studio_member("north", developer, "developer");
    service.add_studio_member("north", tester, "tester");
    service.add_studio_game("north", "ashfall", "Ashfall");
  }

  // A nullopt token gives a signed-out client. value() assumes creation always succeeds.
  publisher::PublisherClient client_for(const std::optional<std::string>& token) {
    return publisher::PublisherClient::create(service.url(), token).value();
  }

  // One call, as the studio pages send it; any reply comes back with its status.
  Answer call(const std::optional<std::string>& token, const std::string& method, const std::string& path,
              const std::optional<json>& body = std::nullopt) {
    // A new client for every call, so each call carries only the token it was given.
    const auto client = client_for(token);
    auto request = publisher::publisher_request(client, method, path);
    if (body) request.json_body(body->dump());
    auto reply = publisher::send_request(request);
    EXPECT_TRUE(reply.ok()) << method << " " << path;
    // A transport failure returns a default Answer with status 0.
    if (!reply.ok()) return {};
    // Parsing with no callback and exceptions off turns a non-JSON body into a discarded value
    // instead of throwing. error() then reads as empty, and the raw text is still kept.
    return {reply->status, json::parse(reply->body, nullptr, false), reply->body};
  }

  // Publishes a folder of one file with the publisher, as the launcher's publish job does:
  // "published", or the error text the launcher shows.
  std::string outcome(const std::string& token, const std::string& game, const std::string& version,
                      const std::string& branch) {
    // The file's second argument comes from the name lengths: "0.9" on "beta" gives 3 + 4 = 7. The
    // file is always 2000 bytes, which the versions list reports as total_size.
    TempDir dir;
    dir.write("game.bin", random_bytes(2000, version.size() + branch.size()));
    client::CancelFlag cancel;
    // The progress events are ignored and the cancel flag is never set, so the publish runs to its
    // end or its error.
    auto r = publisher::publish_version(client_for(token), dir.path(), game, version, branch, std::nullopt, 2, 3,
                                        [](const publisher::PublishEvent&) {}, cancel);
    // A successful publish reads "published"; otherwise this is the error text, so tests can
    // compare the exact message a user would see.
    return r.ok() ? std::string("published") : r.error().text();
  }

  // An empty token means the owner's view of the studio.
  json detail(const std::string& token = "") {
    auto a = call(token.empty() ? owner : token, "GET", "/api/studios/north");
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body;
  }

  // The action names of up to 100 log entries, in the order the service returns them.
  std::vector<std::string> audit_actions() {
    auto a = call(owner, "GET", "/api/studios/north/audit?limit=100");
    EXPECT_EQ(a.status, 200) << a.text;
    std::vector<std::string> out;
    for (const auto& e : a.body["entries"]) out.push_back(e["action"].get<std::string>());
    return out;
  }

  FakeService service;
  const std::string owner = service.add_account("owner@example.com", "Olive");
  const std::string admin = service.add_account("admin@example.com", "Adam");
  const std::string developer = service.add_account("dev@example.com", "Devi");
  const std::string tester = service.add_account("tester@example.com", "Tess");
  const std::string outsider = service.add_account("out@example.com", "Otto");
};

// The account listing shows only studio memberships: the developer sees north, and the outsider an
// empty array.
TEST_F(StudioRoutesTest, MeListsTheStudiosAndTheDetailShowsRoleGamesAndMembers) {
  auto me = call(developer, "GET", "/api/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["studios"], json::parse(R"([{"slug":"north","name":"Northwind"}])"));
  EXPECT_EQ(me.body["user"]["platform_admin"], false);
  EXPECT_EQ(call(outsider, "GET", "/api/me").body["studios"], json::array());

  const json d = detail(developer);
  EXPECT_EQ(d["slug"], "north");
  EXPECT_EQ(d["name"], "Northwind");
  EXPECT_EQ(d["your_role"], "developer");
  // The fixture's game has no channels until something is published to it.
  EXPECT_EQ(d["games"], json::parse(R"([{"slug":"ashfall","name":"Ashfall","visibility":"public","channels":[]}])"));
  // Four members come back, owner first and tester last, the same order the constructor added them
  // in.
  ASSERT_EQ(d["members"].size(), 4u);
  EXPECT_EQ(d["members"][0]["email"], "owner@example.com");
  EXPECT_EQ(d["members"][0]["name"], "Olive");
  EXPECT_EQ(d["members"][0]["role"], "owner");
  EXPECT_TRUE(d["members"][0]["joined_at"].is_string());
  EXPECT_EQ(d["members"][3]["role"], "tester");

  // Who may not look: the texts reach the launcher's pages unchanged.
  EXPECT_EQ(call(outsider, "GET", "/api/studios/north").status, 403);
  EXPECT_EQ(call(outsider, "GET", "/api/studios/north").error(), "You're not a member of this studio.");
  // An unknown studio is 404 even for an owner, and a call with no token is 401 before any
  // membership check.
  EXPECT_EQ(call(owner, "GET", "/api/studios/south").status, 404);
  EXPECT_EQ(call(std::nullopt, "GET", "/api/studios/north").status, 401);
  // Through publisher_request_value, a refusal becomes an error whose text is the server's
  // message, unchanged.
  auto refused = publisher::publisher_request_value(client_for(outsider), "GET", "/api/studios/north", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "You're not a member of this studio.");
}

// Every call that needs a permission beyond playing, for each role: owners and admins may, a
// developer and a tester get 403 with the permission's text. Versions are open to every member.
TEST_F(StudioRoutesTest, RolesDecideWhichCallsAreAllowed) {
  // A path and a body are functions of the role so that calls creating things use a new slug or
  // name for each role, such as game-owner or ci-admin. Repeated runs then never collide with an
  // earlier role's success.
  struct Case {
    std::string method;
    std::function<std::string(const std::string& role)> path;
    std::function<std::optional<json>(const std::string& role)> body;
    std::set<std::string> allowed;
    std::string refusal;
  };
  // Managers may do every listed call except version listing, which is open to every member.
  const std::set<std::string> managers = {"owner", "admin"};
  const std::set<std::string> everyone = {"owner", "admin", "developer", "tester"};
  // Wraps a fixed path in a function that ignores the role.
  auto fixed = [](std::string p) { return [p](const std::string&) { return p; }; };
  auto none = [](const std::string&) { return std::optional<json>(); };
  // The role change sets the tester to tester, so running it as each role leaves the roles
  // unchanged for later cases. The remove case lists no allowed role: its email belongs to nobody,
  // so every role, managers included, gets the not-a-member text. The audit log is refused with
  // the members-and-invites text.
  const std::vector<Case> cases = {
      {"POST", fixed("/api/studios/north/games"),
       [](const std::string& r) { return json{{"slug", "game-" + r}, {"name", "Game " + r}, {"visibility", "public"}}; },
       managers, "Only owners and admins can manage games."},
      {"PATCH", fixed("/api/games/ashfall"), [](const std::string&) { return json{{"visibility", "public"}}; },
       managers, "Only owners and admins can manage games."},
      {"GET", fixed("/api/studios/north/invites"), none, managers,
       "Only owners and admins can manage members and invite links."},
      {"POST", fixed("/api/studios/north/invites"),
       [](const std::string&) { return json{{"role", "tester"}, {"max_uses", 1}, {"expires_days", 7}}; }, managers,
       "Only owners and admins can manage members and invite links."},
      {"PATCH", fixed("/api/studios/north/members"),
       [](const std::string&) { return json{{"email", "tester@example.com"}, {"role", "tester"}}; }, managers,
       "Only owners and admins can manage members and invite links."},
      {"POST", fixed("/api/studios/north/members/remove"),
       [](const std::string&) { return json{{"email", "nobody-else@example.com"}}; }, {},
       "nobody-else@example.com isn't a member of this studio."},
      {"GET", fixed("/api/studios/north/tokens"), none, managers, "Only owners and admins can manage API tokens."},
      {"POST", fixed("/api/studios/north/tokens"),
       [](const std::string& r) { return json{{"name", "ci-" + r}, {"permissions", {"game.publish"}}, {"games", json::array()}, {"expires_days", nullptr}}; },
       managers, "Only owners and admins can manage API tokens."},
      {"GET", fixed("/api/studios/north/audit?limit=100"), none, managers,
       "Only owners and admins can manage members and invite links."},
      {"GET", fixed("/api/games/ashfall/versions"), none, everyone, ""},
  };
  // Role names paired with their tokens, in the order the loop runs them.
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"owner", owner}, {"admin", admin}, {"developer", developer}, {"tester", tester}};
  // Each case runs as every role in turn. Allowed roles must get 200. The others must get some
  // other status and exactly the case's refusal text.
  for (const auto& c : cases) {
    for (const auto& [role, token] : roles) {
      const std::string path = c.path(role);
      const auto a = call(token, c.method, path, c.body(role));
      if (c.allowed.contains(role)) {
        EXPECT_EQ(a.status, 200) << role << " " << c.method << " " << path << ": " << a.text;
      } else {
        EXPECT_NE(a.status, 200) << role << " " << c.method << " " << path;
        EXPECT_EQ(a.error(), c.refusal) << role << " " << c.method << " " << path;
      }
    }
    // Nobody outside the studio gets anywhere.
    EXPECT_EQ(call(outsider, c.method, c.path("outsider"), c.body("outsider")).status, 403) << c.method;
  }
}

// Every publish below goes through the real publisher, so the expected strings are what the user
// would see.
TEST_F(StudioRoutesTest, PublishingFollowsRolesAndProtectedBranches) {
  // A developer publishes to an unprotected branch; a new "stable" is protected from the start.
  ASSERT_EQ(outcome(developer, "ashfall", "0.9", "beta"), "published");
  // A branch created as "stable" is protected from its first publish, so a developer can't create
  // it.
  EXPECT_EQ(outcome(developer, "ashfall", "1.0", "stable"),
            "stable is protected. Only owners and admins can publish to it or move it.");
  EXPECT_EQ(outcome(tester, "ashfall", "1.0", "beta"), "Your role can't publish builds.");
  EXPECT_EQ(outcome(outsider, "ashfall", "1.0", "beta"), "You're not a member of this studio.");
  // An admin may publish to the protected branch.
  ASSERT_EQ(outcome(admin, "ashfall", "1.0", "stable"), "published");
  // Each branch shows its current version, whether it is protected and its access level.
  json channels = detail()["games"][0]["channels"];
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0], json::parse(R"({"name":"beta","version":"0.9","protected":false,"access":"public"})"));
  EXPECT_EQ(channels[1], json::parse(R"({"name":"stable","version":"1.0","protected":true,"access":"public"})"));

  // Moving the protected branch needs channel.protected; unprotecting it opens it to developers.
  auto move = call(developer, "PUT", "/api/games/ashfall/channels/stable", json{{"version", "0.9"}});
  // Moving a protected branch to another version is refused with the same text as publishing to
  // it.
  EXPECT_EQ(move.status, 403);
  EXPECT_EQ(move.error(), "stable is protected. Only owners and admins can publish to it or move it.");
  EXPECT_EQ(call(developer, "PATCH", "/api/games/ashfall/channels/stable", json{{"protected", false}}).status, 403);
  // Once an admin unprotects stable, the same move by the developer succeeds and the pointer now
  // names 0.9.
  EXPECT_EQ(call(admin, "PATCH", "/api/games/ashfall/channels/stable", json{{"protected", false}}).status, 200);
  EXPECT_EQ(call(developer, "PUT", "/api/games/ashfall/channels/stable", json{{"version", "0.9"}}).status, 200);
  EXPECT_NE(service.pointer_json("ashfall", "stable")->find("\"0.9\""), std::string::npos);
  // Moving to a version the game doesn't have is 404 with a text naming the version and game.
  auto no_version = call(developer, "PUT", "/api/games/ashfall/channels/stable", json{{"version", "7"}});
  EXPECT_EQ(no_version.status, 404);
  EXPECT_EQ(no_version.error(), "There is no version 7 of ashfall.");

  // Versions newest first, each with its size and time.
  const json versions = call(tester, "GET", "/api/games/ashfall/versions").body["versions"];
  // 1.0 was published after 0.9 and comes first; 0.9's size is the single 2000-byte file.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["version"], "1.0");
  EXPECT_EQ(versions[1]["version"], "0.9");
  EXPECT_EQ(versions[1]["total_size"], 2000);
  EXPECT_TRUE(versions[1]["created_at"].is_string());

  // Branch access levels.
  EXPECT_EQ(call(developer, "PATCH", "/api/games/ashfall/channels/beta", json{{"access", "open"}}).error(),
            "Only owners and admins can manage games.");
  // "open" is a valid access level, "everyone" is not and gets 400, and beta, the first channel
  // listed, now reads open.
  EXPECT_EQ(call(admin, "PATCH", "/api/games/ashfall/channels/beta", json{{"access", "open"}}).status, 200);
  EXPECT_EQ(call(admin, "PATCH", "/api/games/ashfall/channels/beta", json{{"access", "everyone"}}).status, 400);
  EXPECT_EQ(detail()["games"][0]["channels"][0]["access"], "open");
}

// A change that would make a version public before it is on the public content host answers
// 409 with the versions to expose; exposing them, portion by portion, lets the same call pass.
TEST_F(StudioRoutesTest, MakingAVersionPublicAsksForItToBeExposedFirst) {
  // The game is added as private, and its 9000-byte file is published on the default branch.
  service.add_studio_game("north", "secret", "Secret", /*is_private=*/true);
  const auto v1 = service.publish("secret", "1.0", {{"data.bin", random_bytes(9000, 1)}});
  // Distinct chunk hashes across the manifest's files, used below to predict how many expose calls
  // are needed.
  std::set<std::string> hashes;
  for (const auto& f : v1.manifest.files)
    for (const auto& c : f.chunks) hashes.insert(c.hash);
  // More than 16 hashes guarantees at least three expose portions at the 8 per call checked below.
  ASSERT_GT(hashes.size(), 16u);

  // A private game is out of the public catalogue and off the content host; the studio sees it.
  EXPECT_EQ(call(std::nullopt, "GET", "/api/games").text.find("secret"), std::string::npos);
  // Any studio member, even a tester, sees the private game in the catalogue.
  EXPECT_NE(call(tester, "GET", "/api/games").text.find("secret"), std::string::npos);
  EXPECT_EQ(call(std::nullopt, "GET", "/cdn/channels/secret/stable.json").status, 404);

  // Making the game public while its version is off the content host is refused with 409. The
  // reply lists what to expose, and the game stays private; games[1] is secret, added after
  // ashfall.
  const json make_public = {{"visibility", "public"}};
  auto conflict = call(admin, "PATCH", "/api/games/secret", make_public);
  ASSERT_EQ(conflict.status, 409) << conflict.text;
  EXPECT_EQ(conflict.body["expose"], json::parse(R"([{"game":"secret","version":"1.0"}])"));
  EXPECT_FALSE(conflict.error().empty());
  EXPECT_EQ(detail()["games"][1]["visibility"], "private");

  // Calls expose until nothing remains, recording each remaining count; the 100-call cap only
  // stops a loop that never ends.
  std::vector<std::uint64_t> remaining;
  for (int i = 0; i < 100; ++i) {
    auto step = call(admin, "POST", "/api/games/secret/versions/1.0/expose", json::object());
    ASSERT_EQ(step.status, 200) << step.text;
    remaining.push_back(step.body["remaining"].get<std::uint64_t>());
    if (remaining.back() == 0) break;
  }
  // Each call exposes up to 8 chunks, so n hashes need (n + 7) / 8 calls. For example, 17 hashes
  // take (17 + 7) / 8 = 3 calls.
  EXPECT_EQ(remaining.size(), (hashes.size() + 7) / 8);
  // Reading the counts backwards must be sorted, so the remaining count never grows from one call
  // to the next.
  EXPECT_TRUE(std::is_sorted(remaining.rbegin(), remaining.rend()));
  EXPECT_EQ(remaining.back(), 0u);
  EXPECT_EQ(call(tester, "POST", "/api/games/secret/versions/1.0/expose", json::object()).error(),
            "Your role can't publish builds.");

  // With the version exposed, the same change passes and the stable pointer appears on the content
  // host.
  ASSERT_EQ(call(admin, "PATCH", "/api/games/secret", make_public).status, 200);
  EXPECT_EQ(call(std::nullopt, "GET", "/cdn/channels/secret/stable.json").status, 200);

  // Moving a public branch to a version only a private branch had: the same conflict.
  PublishOptions rc;
  // Version 2.0 exists only on a private branch, so it is not exposed.
  rc.channel = "rc";
  rc.private_channel = true;
  service.publish("secret", "2.0", {{"data.bin", random_bytes(500, 2)}}, rc);
  // Pointing the public stable branch at it hits the same conflict and names 2.0.
  auto move = call(admin, "PUT", "/api/games/secret/channels/stable", json{{"version", "2.0"}});
  ASSERT_EQ(move.status, 409);
  EXPECT_EQ(move.body["expose"], json::parse(R"([{"game":"secret","version":"2.0"}])"));
  // Opening the private branch to everyone is refused the same way.
  EXPECT_EQ(call(admin, "PATCH", "/api/games/secret/channels/rc", json{{"access", "public"}}).status, 409);
  // This smaller version is finished by one expose call; after that the move passes and the public
  // pointer shows 2.0.
  EXPECT_EQ(call(admin, "POST", "/api/games/secret/versions/2.0/expose", json::object()).body["remaining"], 0);
  EXPECT_EQ(call(admin, "PUT", "/api/games/secret/channels/stable", json{{"version", "2.0"}}).status, 200);
  EXPECT_NE(call(std::nullopt, "GET", "/cdn/channels/secret/stable.json").text.find("\"2.0\""), std::string::npos);
}

// The ashfall token publishes to it, and the second game, other, is used below for a token limited
// to one game.
TEST_F(StudioRoutesTest, AnApiTokenIsShownOnceAndPublishesWithinItsPermissions) {
  service.add_studio_game("north", "other", "Other");
  // The name is trimmed, so " ci " is stored as "ci". The secret is returned only in this reply.
  auto created = call(admin, "POST", "/api/studios/north/tokens",
                      json{{"name", " ci "}, {"permissions", {"game.publish"}}, {"games", json::array()}, {"expires_days", 90}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string secret = created.body["token"];
  EXPECT_TRUE(secret.starts_with("pvt_"));
  EXPECT_EQ(created.body["name"], "ci");

  // The listing never carries the token itself.
  auto listed = call(owner, "GET", "/api/studios/north/tokens");
  // Neither the secret nor the 12 characters after its 4-character prefix appear anywhere in the
  // listing.
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.text.find(secret), std::string::npos);
  EXPECT_EQ(listed.text.find(secret.substr(4, 12)), std::string::npos);
  ASSERT_EQ(listed.body["tokens"].size(), 1u);
  const json entry = listed.body["tokens"][0];
  EXPECT_EQ(entry["id"], created.body["id"]);
  EXPECT_EQ(entry["permissions"], json::parse(R"(["game.publish"])"));
  // Created with an empty game list, the token lists games as null, and below it publishes to
  // ashfall with no game limit. expires_at is set because expires_days was 90; last_used_at stays
  // null until the token is used.
  EXPECT_TRUE(entry["games"].is_null());
  EXPECT_TRUE(entry["last_used_at"].is_null());
  EXPECT_TRUE(entry["expires_at"].is_string());
  EXPECT_FALSE(entry.contains("token"));

  // It publishes to unprotected branches of its studio's games, and nothing else.
  ASSERT_EQ(outcome(secret, "ashfall", "1.0", "nightly"), "published");
  // With only game.publish the token can't publish to a protected branch.
  EXPECT_EQ(outcome(secret, "ashfall", "1.1", "stable"),
            "stable is protected. Only owners and admins can publish to it or move it.");
  // A game outside the studio is refused by name.
  service.publish("elsewhere", "1", {{"a", "a"}});
  EXPECT_EQ(outcome(secret, "elsewhere", "2", "beta"), "This token can't publish to elsewhere.");
  // An API token is not an account, so the member-only studio detail answers 401.
  EXPECT_EQ(call(secret, "GET", "/api/studios/north").status, 401);  // not a person
  // The token's publish above has set its last-used time.
  EXPECT_TRUE(call(owner, "GET", "/api/studios/north/tokens").body["tokens"][0]["last_used_at"].is_string());

  // One limited to a game and allowed protected branches.
  auto limited = call(owner, "POST", "/api/studios/north/tokens",
                      json{{"name", "release"}, {"permissions", {"game.publish", "channel.protected"}},
                           {"games", {"other"}}, {"expires_days", nullptr}});
  // This token carries channel.protected and is limited to other: it can publish to other's new
  // stable branch but not to ashfall at all.
  ASSERT_EQ(limited.status, 200) << limited.text;
  const std::string release = limited.body["token"];
  EXPECT_EQ(outcome(release, "other", "1", "stable"), "published");
  EXPECT_EQ(outcome(release, "ashfall", "1.1", "beta"), "This token can't publish to ashfall.");

  // Bad requests.
  EXPECT_EQ(call(owner, "POST", "/api/studios/north/tokens", json{{"name", " "}, {"permissions", {"game.publish"}}}).error(),
            "Name the token.");
  // studio.manage is not a permission a token may carry, and naming a game the studio doesn't have
  // is refused.
  EXPECT_EQ(call(owner, "POST", "/api/studios/north/tokens", json{{"name", "x"}, {"permissions", {"studio.manage"}}}).error(),
            "A token can't carry the permission \"studio.manage\".");
  EXPECT_EQ(call(owner, "POST", "/api/studios/north/tokens", json{{"name", "x"}, {"permissions", {"game.publish"}}, {"games", {"nope"}}}).error(),
            "This studio has no game nope.");

  // Revoked: refused at once.
  const std::string id = created.body["id"];
  // Revoking works once; a second revoke of the same id is 404, and the secret stops working at
  // once.
  EXPECT_EQ(call(admin, "DELETE", "/api/studios/north/tokens/" + id).status, 200);
  EXPECT_EQ(call(admin, "DELETE", "/api/studios/north/tokens/" + id).status, 404);
  EXPECT_EQ(outcome(secret, "ashfall", "1.2", "nightly"), "This API token is unknown, revoked or expired.");

  // The activity log names the token, not a person, for its publish.
  const auto entries = call(owner, "GET", "/api/studios/north/audit?limit=100").body["entries"];
  // The token's publish to nightly is logged with the token's name and a null user.
  bool found = false;
  for (const auto& e : entries) {
    if (e["action"] != "version.publish" || e["target"] != "ashfall 1.0 to nightly") continue;
    found = true;
    EXPECT_EQ(e["token"], "ci");
    EXPECT_TRUE(e["user"].is_null());
  }
  EXPECT_TRUE(found) << entries.dump();
}

// An admin creates a developer invite that can be used once.
TEST_F(StudioRoutesTest, InvitesRolesAndLeaving) {
  auto invite = call(admin, "POST", "/api/studios/north/invites", json{{"role", "developer"}, {"max_uses", 1}, {"expires_days", 7}});
  ASSERT_EQ(invite.status, 200) << invite.text;
  // The invite address sits under the service's /invite/ path, and its last segment is the code
  // accepted below.
  const std::string url = invite.body["url"];
  ASSERT_TRUE(url.starts_with(service.url() + "/invite/")) << url;
  auto listed = call(owner, "GET", "/api/studios/north/invites").body["invites"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["role"], "developer");
  EXPECT_EQ(listed[0]["uses"], 0);
  EXPECT_EQ(listed[0]["max_uses"], 1);
  EXPECT_EQ(listed[0]["created_by"], "admin@example.com");
  // The listing shows role, uses, limit and creator but never the address itself.
  EXPECT_EQ(listed.dump().find(url), std::string::npos);  // the list never shows the address

  const std::string code = url.substr(url.rfind('/') + 1);
  // Accepting makes the outsider a developer; that uses the one allowed use, so the next accept is
  // 410 and the invite leaves the list.
  EXPECT_EQ(call(outsider, "POST", "/api/invites/" + code + "/accept", json::object()).status, 200);
  EXPECT_EQ(call(outsider, "GET", "/api/studios/north").body["your_role"], "developer");
  EXPECT_EQ(call(owner, "POST", "/api/invites/" + code + "/accept", json::object()).status, 410);  // used up
  EXPECT_TRUE(call(owner, "GET", "/api/studios/north/invites").body["invites"].empty());

  // Limits of the invite form and of an admin's powers.
  EXPECT_EQ(call(admin, "POST", "/api/studios/north/invites", json{{"role", "tester"}, {"max_uses", 1001}, {"expires_days", 7}}).status, 400);
  EXPECT_EQ(call(admin, "POST", "/api/studios/north/invites", json{{"role", "tester"}, {"max_uses", 1}, {"expires_days", 0}}).status, 400);
  // Nobody can invite an owner. An admin can't demote or remove an owner, nor promote anyone to
  // owner, and the last owner can neither step down nor leave.
  EXPECT_EQ(call(owner, "POST", "/api/studios/north/invites", json{{"role", "owner"}, {"max_uses", 1}, {"expires_days", 7}}).error(),
            "You can't invite people as owner.");
  EXPECT_EQ(call(admin, "PATCH", "/api/studios/north/members", json{{"email", "owner@example.com"}, {"role", "tester"}}).error(),
            "You can't change the role of an owner.");
  EXPECT_EQ(call(admin, "PATCH", "/api/studios/north/members", json{{"email", "dev@example.com"}, {"role", "owner"}}).error(),
            "You can't make someone owner.");
  EXPECT_EQ(call(admin, "POST", "/api/studios/north/members/remove", json{{"email", "owner@example.com"}}).error(),
            "You can't remove an owner.");
  EXPECT_EQ(call(owner, "PATCH", "/api/studios/north/members", json{{"email", "owner@example.com"}, {"role", "admin"}}).error(),
            "A studio needs at least one owner.");
  EXPECT_EQ(call(owner, "POST", "/api/studios/north/members/remove", json{{"email", "owner@example.com"}}).error(),
            "A studio needs at least one owner.");

  // An admin changes a developer's role and removes a tester; a developer leaves on their own.
  EXPECT_EQ(call(admin, "PATCH", "/api/studios/north/members", json{{"email", "dev@example.com"}, {"role", "tester"}}).status, 200);
  // A role change shows at once in that member's own view of the studio.
  EXPECT_EQ(detail(developer)["your_role"], "tester");
  EXPECT_EQ(call(admin, "POST", "/api/studios/north/members/remove", json{{"email", "tester@example.com"}}).status, 200);
  EXPECT_EQ(call(tester, "GET", "/api/studios/north").status, 403);
  // The outsider, now a member, removes their own email; that counts as leaving, and the studio
  // list empties.
  EXPECT_EQ(call(outsider, "POST", "/api/studios/north/members/remove", json{{"email", "out@example.com"}}).status, 200);
  EXPECT_TRUE(call(outsider, "GET", "/api/me").body["studios"].empty());

  // Revoking an invitation.
  auto second = call(owner, "POST", "/api/studios/north/invites", json{{"role", "admin"}, {"max_uses", 3}, {"expires_days", 1}});
  // A revoked invite's code answers 404 on accept, unlike the 410 of a used-up one.
  const std::string id = second.body["id"];
  EXPECT_EQ(call(owner, "DELETE", "/api/studios/north/invites/" + id).status, 200);
  const std::string second_url = second.body["url"];
  const std::string second_code = second_url.substr(second_url.rfind('/') + 1);
  EXPECT_EQ(call(tester, "POST", "/api/invites/" + second_code + "/accept", json::object()).status, 404);
}

TEST_F(StudioRoutesTest, EveryChangeIsWrittenToTheActivityLogNewestFirst) {
  // Only a platform admin may create a studio; the owner account is made one first.
  service.set_platform_admin(owner);
  EXPECT_EQ(call(admin, "POST", "/api/studios", json{{"slug", "south"}, {"name", "Southwind"}}).error(),
            "Only platform admins can create studios.");
  // The new studio's owner must be an existing account, an unknown email gives 400, and a slug
  // already taken gives 409.
  EXPECT_EQ(call(owner, "POST", "/api/studios", json{{"slug", "south"}, {"name", "Southwind"}, {"owner", "ghost@example.com"}}).status,
            400);
  ASSERT_EQ(call(owner, "POST", "/api/studios", json{{"slug", "south"}, {"name", "Southwind"}, {"owner", "admin@example.com"}}).status,
            200);
  EXPECT_EQ(call(owner, "POST", "/api/studios", json{{"slug", "south"}, {"name", "Again"}}).status, 409);
  // The named owner owns south; the platform admin who created it is not a member of it.
  EXPECT_EQ(call(admin, "GET", "/api/studios/south").body["your_role"], "owner");
  EXPECT_EQ(call(owner, "GET", "/api/studios/south").status, 403);

  // Each successful call below adds one north log entry, in this order. The platform admin's
  // studio.create goes to south's log instead.
  ASSERT_EQ(call(owner, "POST", "/api/studios/north/games", json{{"slug", "ember"}, {"name", "Ember"}, {"visibility", "private"}}).status, 200);
  ASSERT_EQ(outcome(developer, "ember", "1", "beta"), "published");
  ASSERT_EQ(call(owner, "PATCH", "/api/games/ember/channels/beta", json{{"access", "restricted"}}).status, 200);
  ASSERT_EQ(call(owner, "PATCH", "/api/games/ember", json{{"visibility", "public"}}).status, 200);
  ASSERT_EQ(call(owner, "PATCH", "/api/studios/north/members", json{{"email", "tester@example.com"}, {"role", "developer"}}).status, 200);
  ASSERT_EQ(call(owner, "POST", "/api/studios/north/members/remove", json{{"email", "tester@example.com"}}).status, 200);
  const auto invite = call(owner, "POST", "/api/studios/north/invites", json{{"role", "tester"}, {"max_uses", 1}, {"expires_days", 1}});
  const auto token = call(owner, "POST", "/api/studios/north/tokens", json{{"name", "ci"}, {"permissions", {"game.publish"}}});
  ASSERT_EQ(call(owner, "DELETE", "/api/studios/north/tokens/" + token.body["id"].get<std::string>()).status, 200);
  ASSERT_EQ(call(owner, "DELETE", "/api/studios/north/invites/" + invite.body["id"].get<std::string>()).status, 200);
  // The admin removing their own email is logged as member.leave.
  ASSERT_EQ(call(admin, "POST", "/api/studios/north/members/remove", json{{"email", "admin@example.com"}}).status, 200);
  // A refused call changes nothing and writes nothing.
  EXPECT_EQ(call(developer, "PATCH", "/api/games/ember", json{{"visibility", "private"}}).status, 403);

  // The north log newest first: the reverse of the calls above. The refused visibility change adds
  // nothing.
  const std::vector<std::string> expected = {"member.leave", "invite.revoke", "token.revoke", "token.create",
                                             "invite.create", "member.remove", "member.role", "game.visibility",
                                             "channel.settings", "version.publish", "game.create"};
  EXPECT_EQ(audit_actions(), expected);

  // limit=2 gives the two newest entries. created_at is copied from the reply since its time can't
  // be known, and the leave's target is the studio's name.
  const auto newest = call(owner, "GET", "/api/studios/north/audit?limit=2").body["entries"];
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0], (json{{"created_at", newest[0]["created_at"]}, {"user", "admin@example.com"},
                             {"token", nullptr}, {"action", "member.leave"}, {"target", "Northwind"}}));
  EXPECT_EQ(newest[1]["target"], "an invite link for tester");
  // A limit that is not a number is 400.
  EXPECT_EQ(call(owner, "GET", "/api/studios/north/audit?limit=x").status, 400);
  // South's log holds only its creation, by the platform admin who made it.
  const auto south = call(admin, "GET", "/api/studios/south/audit?limit=100").body["entries"];
  ASSERT_EQ(south.size(), 1u);
  EXPECT_EQ(south[0]["action"], "studio.create");
  EXPECT_EQ(south[0]["user"], "owner@example.com");
}

}  // namespace
}  // namespace playvane::testing
