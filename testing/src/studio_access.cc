// Studio roles and who may do what: the permission table, the callers of the studio API, API
// tokens, publishing to a studio's game, the activity log and the versions still to be copied to
// the public content host.
#include "studio_access.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "playvane/testing/game_builder.h"

namespace playvane::testing {
namespace {

// Pairs a role name with the permissions it grants. The table below is the only place is_role,
// has_permission and assignable_roles look roles up.
struct RolePermissions {
  const char* role;
  std::vector<std::string> permissions;
};

// Built once, on the first call, and returned by reference. Each role lists its permissions in
// full rather than inheriting them, so owner differs from admin only by studio.manage. A role name
// not in the table holds no permission at all.
const std::vector<RolePermissions>& role_table() {
  static const std::vector<RolePermissions> table = {
      {"owner", {"game.play", "game.publish", "channel.protected", "game.manage", "tokens.manage", "members.manage",
                 "studio.manage"}},
      {"admin", {"game.play", "game.publish", "channel.protected", "game.manage", "tokens.manage", "members.manage"}},
      {"developer", {"game.play", "game.publish"}},
      {"tester", {"game.play"}},
  };
  return table;
}

// The text of a refusal for want of a permission.
std::string refusal_text(const std::string& permission) {
  if (permission == "game.publish") return "Your role can't publish builds.";
  if (permission == "game.manage") return "Only owners and admins can manage games.";
  if (permission == "members.manage") return "Only owners and admins can manage members and invite links.";
  if (permission == "tokens.manage") return "Only owners and admins can manage API tokens.";
  if (permission == "studio.manage") return "Only owners can change the studio itself.";
  // Reached for any other permission, game.play for one. Refusals for channel.protected go through
  // protected_text instead, which names the branch.
  return "Your role can't do that.";
}

// Wall-clock seconds since the epoch: the unit that API token expiry times are compared in.
std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The API token the bearer text names, with its studio's slug; null when unknown, revoked or
// expired.
ApiTokenData* find_api_token(FakeService::State& st, const std::string& secret, std::string* studio) {
  // Only the SHA-256 of each secret is stored, so the presented secret is hashed and compared with
  // every token of every studio. The first match decides, and its studio's slug goes back through
  // `studio`.
  const std::string digest = sha256_hex(secret);
  for (auto& [slug, s] : st.studios) {
    for (auto& t : s.tokens) {
      if (t.secret_sha256 != digest) continue;
      // A token still works during its expiry second. With expires 100, a request at second 100
      // passes and one at 101 gets null. On that failure the search stops; it does not look
      // further.
      if (t.expires && *t.expires < now_seconds()) return nullptr;
      *studio = slug;
      return &t;
    }
  }
  return nullptr;
}

// Linear membership test on a short list of names.
bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool is_role(const std::string& role) {
  const auto& t = role_table();
  return std::any_of(t.begin(), t.end(), [&](const RolePermissions& r) { return role == r.role; });
}

// A role missing from the table falls out of the loop and holds nothing.
bool has_permission(const std::string& role, const std::string& permission) {
  for (const auto& r : role_table())
    if (role == r.role) return holds(r.permissions, permission);
  return false;
}

std::vector<std::string> assignable_roles(const std::string& role) {
  // Only an owner may hand out owner. Any role with members.manage (admin in the table) gets the
  // three lower roles, and developer and tester get none. Callers also apply may_assign to the
  // target's current role, so an admin can neither change nor remove an owner.
  if (role == "owner") return {"owner", "admin", "developer", "tester"};
  if (has_permission(role, "members.manage")) return {"admin", "developer", "tester"};
  return {};
}

bool may_assign(const std::string& caller_role, const std::string& role) {
  return holds(assignable_roles(caller_role), role);
}

// Expects a caller that studio_caller filled without refusal, so `member` is not null.
std::optional<Reply> StudioCaller::refuse_without(const std::string& permission) const {
  if (has_permission(member->role, permission)) return std::nullopt;
  return error_reply(403, refusal_text(permission));
}

std::optional<Reply> StudioCaller::refuse_protected(const std::string& branch) const {
  if (has_permission(member->role, "channel.protected")) return std::nullopt;
  return error_reply(403, protected_text(branch));
}

void StudioCaller::record(const std::string& action, const std::string& target) const {
  // Member actions record the account's e-mail and no token name. Only note_studio_publish writes
  // entries that carry an API token's name.
  studio->audit.push_back({now_text(), account->email, std::nullopt, action, target});
}

std::optional<Reply> studio_caller(FakeService::State& st, const Incoming& in, const std::string& studio,
                                   StudioCaller& out) {
  // The fields are filled step by step. After a refusal the later ones stay as they were, so
  // callers must not use `out` once a reply has come back.
  out.account = account_of(st, in, &out.token);
  if (!out.account) return error_reply(401, "Sign in first.");
  const auto s = st.studios.find(studio);
  if (s == st.studios.end()) return error_reply(404, "There is no studio " + studio + ".");
  out.slug = studio;
  out.studio = &s->second;
  // Membership is matched by the account's bearer token, not by e-mail.
  out.member = find_member(s->second, out.token);
  if (!out.member) return error_reply(403, "You're not a member of this studio.");
  return std::nullopt;
}

std::optional<Reply> game_caller(FakeService::State& st, const Incoming& in, const std::string& game,
                                 StudioCaller& out) {
  // Sign-in is checked before the game lookup, so a signed-out caller gets 401 even for an unknown
  // game. studio_caller then looks the account up again and fills `out`.
  if (!account_of(st, in)) return error_reply(401, "Sign in first.");
  const auto g = st.games.find(game);
  if (g == st.games.end()) return error_reply(404, "There is no game " + game + ".");
  if (!g->second.studio) return error_reply(403, game + " doesn't belong to a studio.");
  return studio_caller(st, in, *g->second.studio, out);
}

StudioMemberData* find_member(StudioData& studio, const std::string& account) {
  for (auto& m : studio.members)
    if (m.account == account) return &m;
  return nullptr;
}

bool is_protected_target(const GameData& game, const std::string& channel) {
  const auto c = game.channels.find(channel);
  // A branch that does not exist yet counts as protected only when it is named "stable". An
  // existing branch goes by its own flag, whatever its name. So a new "beta" gives false, a new
  // "stable" gives true, and an existing "stable" with is_protected false gives false.
  return c == game.channels.end() ? channel == "stable" : c->second.is_protected;
}

std::string protected_text(const std::string& channel) {
  return channel + " is protected. Only owners and admins can publish to it or move it.";
}

std::optional<Reply> expose_conflict(const FakeService::State& st, const std::string& game,
                                     const std::vector<std::string>& versions) {
  // Versions the service has not stored are skipped, not reported. Only stored versions whose
  // exposed flag is false make the list.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& version : versions) {
    const auto v = st.versions.find({game, version});
    if (v == st.versions.end() || v->second.exposed) continue;
    list.push_back({{"game", game}, {"version", version}});
  }
  if (list.empty()) return std::nullopt;
  nlohmann::json body = {{"error", "Some versions aren't on the public CDN yet."}, {"expose", list}};
  return json_reply(409, body.dump());
}

bool publicly_reachable(const GameData& game, const ChannelData& channel) {
  // Both conditions are needed: in a hidden game even a public branch is out of reach.
  return !game.hidden && !channel.is_private;
}

bool studio_member_of_game(const FakeService::State& st, const std::string& slug, const std::string& token) {
  const auto g = st.games.find(slug);
  // A game with no studio, or one whose studio slug is not among the studios, has no members.
  if (g == st.games.end() || !g->second.studio) return false;
  const auto s = st.studios.find(*g->second.studio);
  if (s == st.studios.end()) return false;
  const auto& members = s->second.members;
  return std::any_of(members.begin(), members.end(), [&](const StudioMemberData& m) { return m.account == token; });
}

std::string studio_list_json(const FakeService::State& st, const std::string& token) {
  nlohmann::json list = nlohmann::json::array();
  // std::map iteration lists the studios in slug order.
  for (const auto& [slug, s] : st.studios) {
    const bool member = std::any_of(s.members.begin(), s.members.end(),
                                    [&](const StudioMemberData& m) { return m.account == token; });
    if (member) list.push_back({{"slug", slug}, {"name", s.name}});
  }
  return list.dump();
}

std::optional<Reply> check_studio_publisher(FakeService::State& st, const Incoming& in, const std::string& slug,
                                            StudioPublisher& who) {
  const auto bearer = bearer_of(in);
  const auto channel_pair = in.query.find("channel");
  const std::string channel = channel_pair == in.query.end() ? std::string() : channel_pair->second;
  const auto g = st.games.find(slug);
  const GameData* game = g == st.games.end() ? nullptr : &g->second;

  // A bearer with the API token prefix always goes by studio rules. An unknown game, or a game
  // outside the token's studio, gets 403 rather than falling back to the account rules.
  if (bearer && bearer->starts_with(kApiTokenPrefix)) {
    who.applies = true;
    ApiTokenData* token = find_api_token(st, *bearer, &who.studio);
    if (!token) return error_reply(401, "This API token is unknown, revoked or expired.");
    who.token = token->name;
    // The optional studio equals who.studio only when it is set and the same. A token without a
    // games list may publish to every game of its studio.
    if (!game || game->studio != who.studio || (token->games && !holds(*token->games, slug)))
      return error_reply(403, "This token can't publish to " + slug + ".");
    if (!holds(token->permissions, "game.publish")) return error_reply(403, "This token can't publish builds.");
    // Without a channel query parameter, the protected-branch check is skipped.
    if (!channel.empty() && is_protected_target(*game, channel) && !holds(token->permissions, "channel.protected"))
      return error_reply(403, protected_text(channel));
    // last_used_at is stamped only when every check has passed.
    token->last_used_at = now_text();
    return std::nullopt;
  }
  // With a session token, an unknown game or a game without a studio leaves who.applies untouched,
  // and the account rules decide.
  if (!game || !game->studio) return std::nullopt;
  who.applies = true;
  StudioCaller caller;
  if (auto refused = studio_caller(st, in, *game->studio, caller)) return refused;
  if (auto refused = caller.refuse_without("game.publish")) return refused;
  if (!channel.empty() && is_protected_target(*game, channel)) {
    if (auto refused = caller.refuse_protected(channel)) return refused;
  }
  // who.token stays as the caller left it. Together with the API-token path, this means an entry
  // names either a user or a token.
  who.studio = caller.slug;
  who.user = caller.account->email;
  return std::nullopt;
}

void note_studio_publish(FakeService::State& st, const StudioPublisher& who, const std::string& slug,
                         const std::string& version, const std::string& channel) {
  // A publisher whose studio slug is unknown leaves no entry.
  const auto s = st.studios.find(who.studio);
  if (s == st.studios.end()) return;
  s->second.audit.push_back({now_text(), who.user, who.token, "version.publish", slug + " " + version + " to " + channel});
}

}  // namespace playvane::testing
