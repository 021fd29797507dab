// The studio API: studios and their games, branches and versions, members and invitation links,
// API tokens and the activity log. One function per call, dispatched by studio_routes().
#include <sodium.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "playvane/core/manifest.h"
#include "playvane/testing/game_builder.h"
#include "studio_access.h"

namespace playvane::testing {
namespace {

using nlohmann::json;

// Chunks one expose call copies to the public content host.
constexpr std::uint64_t kExposePortion = 8;
// The highest limit get_audit accepts. Without a limit query the default is 100.
constexpr std::size_t kAuditLimit = 1000;

// With no body given the reply is an empty JSON object.
Reply ok(const json& body = json::object()) { return json_reply(200, body.dump()); }

// The request body as a JSON object; an error reply otherwise.
std::optional<Reply> read_body(const Incoming& in, json& out) {
  // Parsing does not throw: malformed text gives a discarded value. Valid JSON that is an array,
  // string or number is also refused.
  out = json::parse(in.body, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded() || !out.is_object()) return error_reply(400, "The request body must be a JSON object.");
  return std::nullopt;
}

// A missing or non-string field reads as empty text. Callers' checks for empty or invalid values
// then refuse it.
std::string text_of(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number within [low, high] under `key`; none when missing, of another type or outside.
std::optional<std::int64_t> whole_of(const json& body, const char* key, std::int64_t low, std::int64_t high) {
  const auto it = body.find(key);
  // Only integer JSON numbers pass; 3.0 is refused even though it is whole.
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < low || v > high) return std::nullopt;
  return v;
}

std::string trimmed(const std::string& s) {
  // Text made only of whitespace becomes empty. For example, "  Acme \n" becomes "Acme".
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string random_hex(std::size_t bytes) {
  // Bytes come from libsodium's random source. Each byte becomes two lowercase hex digits, high
  // nibble first, so 16 bytes give 32 characters.
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string access_of(const ChannelData& c) {
  // The three access levels: public (not private), open (private but joinable) and restricted
  // (private, not joinable).
  if (!c.is_private) return "public";
  return c.joinable ? "open" : "restricted";
}

// Branches are listed in name order, as std::map keeps them.
json game_json(const std::string& slug, const GameData& g) {
  json channels = json::array();
  for (const auto& [name, c] : g.channels)
    channels.push_back({{"name", name}, {"version", c.version}, {"protected", c.is_protected}, {"access", access_of(c)}});
  return {{"slug", slug}, {"name", g.name}, {"visibility", g.hidden ? "private" : "public"}, {"channels", channels}};
}

// The account's e-mail, or empty when the token names no account.
std::string email_of(const FakeService::State& st, const std::string& token) {
  const auto a = st.accounts.find(token);
  return a == st.accounts.end() ? std::string() : a->second.email;
}

// Returns the first non-revoked account with the e-mail, in token order; null when there is none.
const std::string* token_of_email(const FakeService::State& st, const std::string& email) {
  for (const auto& [token, a] : st.accounts)
    if (!a.revoked && a.email == email) return &token;
  return nullptr;
}

std::size_t owner_count(const StudioData& s) {
  return static_cast<std::size_t>(
      std::count_if(s.members.begin(), s.members.end(), [](const StudioMemberData& m) { return m.role == "owner"; }));
}

// An invitation stays usable until both its use count reaches max_uses and its expiry second
// passes; either one ends it.
bool active(const InviteData& i) { return i.uses < i.max_uses && i.expires >= static_cast<std::int64_t>(std::time(nullptr)); }

// ---- studios ----

Reply get_studio(FakeService::State& st, const StudioCaller& caller) {
  // Game slugs that no longer name a game are skipped, and so are members whose account token is
  // unknown.
  json games = json::array();
  for (const auto& slug : caller.studio->games) {
    const auto g = st.games.find(slug);
    if (g != st.games.end()) games.push_back(game_json(slug, g->second));
  }
  json members = json::array();
  for (const auto& m : caller.studio->members) {
    const auto a = st.accounts.find(m.account);
    if (a == st.accounts.end()) continue;
    members.push_back({{"email", a->second.email}, {"name", a->second.name}, {"role", m.role}, {"joined_at", m.joined_at}});
  }
  return ok({{"slug", caller.slug},
             {"name", caller.studio->name},
             {"your_role", caller.member->role},
             {"games", games},
             {"members", members}});
}

// There is no studio_caller here because the studio does not exist yet. Only platform admins may
// create one.
Reply post_studio(FakeService::State& st, const Incoming& in) {
  std::string token;
  const AccountData* a = account_of(st, in, &token);
  if (!a) return error_reply(401, "Sign in first.");
  if (!a->platform_admin) return error_reply(403, "Only platform admins can create studios.");
  json body;
  if (auto bad = read_body(in, body)) return *bad;
  const std::string slug = text_of(body, "slug");
  const std::string name = trimmed(text_of(body, "name"));
  if (!core::is_valid_slug(slug)) return error_reply(400, "The short name may hold lowercase letters, digits and dashes.");
  if (name.empty()) return error_reply(400, "Name the studio.");
  if (st.studios.contains(slug)) return error_reply(409, "There is already a studio " + slug + ".");
  // The caller becomes the owner unless the body names another account by e-mail. That account
  // must already have signed in, which shows as an account entry.
  std::string owner = token;
  if (const auto email = trimmed(text_of(body, "owner")); !email.empty()) {
    const std::string* t = token_of_email(st, email);
    if (!t) return error_reply(400, "Nobody with the email " + email + " has signed in to Playvane yet.");
    owner = *t;
  }
  // operator[] creates the entry; the check above ensures the slug was free.
  StudioData& s = st.studios[slug];
  s.name = name;
  s.members.push_back({owner, "owner", now_text()});
  s.audit.push_back({now_text(), a->email, std::nullopt, "studio.create", name});
  return ok({{"slug", slug}, {"name", name}});
}

Reply post_game(FakeService::State& st, const Incoming& in, const StudioCaller& caller) {
  if (auto refused = caller.refuse_without("game.manage")) return *refused;
  json body;
  if (auto bad = read_body(in, body)) return *bad;
  const std::string slug = text_of(body, "slug");
  const std::string name = trimmed(text_of(body, "name"));
  const std::string visibility = text_of(body, "visibility");
  if (!core::is_valid_slug(slug)) return error_reply(400, "The short name may hold lowercase letters, digits and dashes.");
  if (name.empty()) return error_reply(400, "Name the game.");
  if (visibility != "public" && visibility != "private") return error_reply(400, "Visibility is public or private.");
  if (st.games.contains(slug)) return error_reply(409, "There is already a game " + slug + ".");
  // The game is registered both in the global games map and in the studio's own list. get_studio
  // and post_token read the studio's list.
  GameData& g = st.games[slug];
  g.name = name;
  g.studio = caller.slug;
  g.hidden = visibility == "private";
  caller.studio->games.push_back(slug);
  caller.record("game.create", name);
  return ok(game_json(slug, g));
}

// ---- games, branches and versions ----

Reply get_versions(FakeService::State& st, const std::string& game) {
  // Collects the game's versions with their publishing order, then sorts newest first. Orders 1,
  // 3, 2 come out as 3, 2, 1.
  std::vector<std::pair<std::uint64_t, json>> found;
  for (const auto& [key, v] : st.versions) {
    if (key.first != game) continue;
    found.emplace_back(v.order, json{{"version", key.second}, {"total_size", v.total_size}, {"created_at", v.created_at}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json list = json::array();
  for (auto& [order, entry] : found) list.push_back(std::move(entry));
  return ok({{"versions", list}});
}

// The versions that public branches would serve if the game were public.
std::vector<std::string> public_branch_versions(const GameData& g) {
  // Takes each non-private branch's version, whatever the game's visibility. The same version may
  // appear more than once.
  std::vector<std::string> out;
  for (const auto& [name, c] : g.channels)
    if (!c.is_private) out.push_back(c.version);
  return out;
}

Reply patch_game(FakeService::State& st, const Incoming& in, const StudioCaller& caller, const std::string& game) {
  if (auto refused = caller.refuse_without("game.manage")) return *refused;
  json body;
  if (auto bad = read_body(in, body)) return *bad;
  const std::string visibility = text_of(body, "visibility");
  if (visibility != "public" && visibility != "private") return error_reply(400, "Visibility is public or private.");
  // game_caller has already found the game, so operator[] does not create one here.
  GameData& g = st.games[game];
  // Only turning a hidden game public needs its versions exposed. Public to public, or anything to
  // private, goes straight through.
  if (visibility == "public" && g.hidden) {
    if (auto conflict = expose_conflict(st, game, public_branch_versions(g))) return *conflict;
  }
  g.hidden = visibility == "private";
  caller.record("game.visibility", g.name);
  return ok(game_json(game, g));
}

// Points the branch at a stored version, keeping its access flags.
std::optional<Reply> point_branch(FakeService::State& st, const std::string& game, const std::string& branch,
                                  const std::string& version) {
  const auto v = st.versions.find({game, version});
  if (v == st.versions.end()) return error_reply(404, "There is no version " + version + " of " + game + ".");
  auto manifest = core::parse_manifest(v->second.manifest_json);
  if (!manifest.ok()) return error_reply(500, "The stored manifest of " + version + " cannot be read.");
  // Reads the branch's current privacy and joinability so that store_version writes the pointer
  // again with the same flags. Both callers make sure the branch exists, so operator[] does not
  // create it.
  const ChannelData& c = st.games[game].channels[branch];
  PublishOptions options;
  options.channel = branch;
  options.private_channel = c.is_private;
  options.joinable = c.joinable;
  options.published_at = now_text();
  const std::string manifest_json = v->second.manifest_json;  // store_version rewrites the entry
  // Order and creation time are saved before store_version overwrites them, and put back
  // afterwards.
  const std::uint64_t order = v->second.order;
  const std::string created_at = v->second.created_at;
  store_version(st, game, *manifest, manifest_json, options);
  // Moving a branch is not a new version.
  st.versions[{game, version}].order = order;
  st.versions[{game, version}].created_at = created_at;
  return std::nullopt;
}

Reply put_channel(FakeService::State& st, const Incoming& in, const StudioCaller& caller, const std::string& game,
                  const std::string& branch) {
  // Order of refusals: the game.publish permission, then the body, then an unknown branch (PUT
  // never creates a branch), then the protected check, then an unknown version. A version that is
  // not yet exposed is refused only when the branch is publicly reachable.
  if (auto refused = caller.refuse_without("game.publish")) return *refused;
  json body;
  if (auto bad = read_body(in, body)) return *bad;
  const std::string version = text_of(body, "version");
  GameData& g = st.games[game];
  const auto c = g.channels.find(branch);
  if (c == g.channels.end()) return error_reply(404, game + " has no branch " + branch + ".");
  if (c->second.is_protected) {
    if (auto refused = caller.refuse_protected(branch)) return *refused;
  }
  if (!st.versions.contains({game, version})) return error_reply(404, "There is no version " + version + " of " + game + ".");
  if (publicly_reachable(g, c->second)) {
    if (auto conflict = expose_conflict(st, game, {version})) return *conflict;
  }
  if (auto failed = point_branch(st, game, branch, version)) return *failed;
  caller.record("channel.move", game + "/" + branch + " to " + version);
  return ok(game_json(game, st.games[game]));
}

// No single permission guards this call. The protected field needs channel.protected and the
// access field needs game.manage. Both refusals come before anything changes.
Reply patch_channel(FakeService::State& st, const Incoming& in, const StudioCaller& caller, const std::string& game,
                    const std::string& branch) {
  json body;
  if (auto bad = read_body(in, body)) return *bad;
  GameData& g = st.games[game];
  const auto c = g.channels.find(branch);
  if (c == g.channels.end()) return error_reply(404, game + " has no branch " + branch + ".");
  ChannelData& channel = c->second;
  const auto access = body.find("access");
  const auto protect = body.find("protected");
  if (access == body.end() && protect == body.end()) return error_reply(400, "Send access or protected.");
  if (protect != body.end()) {
    if (!protect->is_boolean()) return error_reply(400, "protected is true or false.");
    if (auto refused = caller.refuse_protected(branch)) return *refused;
  }
  if (access != body.end()) {
    if (auto refused = caller.refuse_without("game.manage")) return *refused;
    const std::string level = access->is_string() ? access->get<std::string>() : std::string();
    if (level != "public" && level != "open" && level != "restricted")
      return error_reply(400, "Access is public, open or restricted.");
    // A public branch of a visible game becomes reachable, so its current version must already be
    // on the public host. In a hidden game no conflict is checked.
    if (level == "public" && !g.hidden) {
      if (auto conflict = expose_conflict(st, game, {channel.version})) return *conflict;
    }
    // The flags are set before point_branch, which copies them into the pointer it writes.
    channel.is_private = level != "public";
    channel.joinable = level == "open";
    // The pointer carries the branch's privacy.
    if (auto failed = point_branch(st, game, branch, channel.version)) return *failed;
  }
  // g.channels[branch] is the same entry as `channel`.
  if (protect != body.end()) g.channels[branch].is_protected = protect->get<bool>();
  caller.record("channel.settings", game + "/" + branch);
  return ok(game_json(game, g));
}

// Copies a portion of the version's chunks to the public content host: {"remaining": chunks left}.
Reply post_expose(FakeService::State& st, const StudioCaller& caller, const std::string& game,
                  const std::string& version) {
  // The first call counts the distinct chunk hashes in the manifest, and each call takes off up to
  // eight. With 20 chunks, calls answer 12, 4, then 0. At 0 the version is marked exposed and the
  // counter is cleared. An unreadable manifest counts 0 chunks, so the first call finishes at
  // once.
  if (auto refused = caller.refuse_without("game.publish")) return *refused;
  const auto v = st.versions.find({game, version});
  if (v == st.versions.end()) return error_reply(404, "There is no version " + version + " of " + game + ".");
  VersionData& data = v->second;
  if (data.exposed) return ok({{"remaining", 0}});
  if (!data.expose_left) {
    std::set<std::string> hashes;
    if (auto m = core::parse_manifest(data.manifest_json); m.ok())
      for (const auto& f : m->files)
        for (const auto& c : f.chunks) hashes.insert(c.hash);
    data.expose_left = hashes.size();
  }
  *data.expose_left -= std::min(*data.expose_left, kExposePortion);
  const std::uint64_t left = *data.expose_left;
  if (left == 0) {
    data.exposed = true;
    data.expose_left.reset();
  }
  return ok({{"remaining", left}});
}

// ---- members and invitations ----

Reply get_invites(const StudioCaller& caller) {
  // Used-up or expired invitations stay stored but are left out of this list.
  if (auto refused = caller.refuse_without("members.manage")) return *refused;
  json list = json::array();
  for (const auto& i : caller.studio->invites) {
    if (!active(i)) continue;
    list.push_back({{"id", i.id},
                    {"role", i.role},
                    {"uses", i.uses},
                    {"max_uses", i.max_uses},
                    {"expires_at", when_text(i.expires)},
                    {"created_by", i.created_by ? json(*i.created_by) : json(nullptr)}});
  }
  return ok({{"invites", list}});
}

Reply post_invite(FakeService::State& st, const Incoming& in, const StudioCaller& caller) {
  if (auto refused = caller.refuse_without("members.manage")) return *refused;
  json body;
  if (auto bad = read_body(in, body)) return *bad;
  const std::string role = text_of(body, "role");
  if (!is_role(role)) return error_reply(400, "Unknown role \"" + role + "\".");
  // Nobody may invite as owner, not even an owner. An admin may invite admins, developers and
  // testers.
  if (role == "owner" || !may_assign(caller.member->role, role))
    return error_reply(403, "You can't invite people as " + role + ".");
  const auto uses = whole_of(body, "max_uses", 1, 1000);
  if (!uses) return error_reply(400, "An invite link can be used by 1 to 1000 people.");
  const auto days = whole_of(body, "expires_days", 1, 365);
  if (!days) return error_reply(400, "An invite link expires after 1 to 365 days.");
  InviteData invite;
  invite.id = st.next_id("invite-");
  invite.code = random_hex(16);
  invite.role = role;
  invite.max_uses = static_cast<std::uint64_t>(*uses);
  // 86400 seconds a day: 7 days gives now + 604800.
  invite.expires = static_cast<std::int64_t>(std::time(nullptr)) + *days * 86400;
  invite.created_by = caller.account->email;
  caller.studio->invites.push_back(invite);
  caller.record("invite.create", "an invite link for " + role);
  // The code appears only in this URL; get_invites lists ids and never codes.
  return ok({{"id", invite.id}, {"url", in.base_url + "/invite/" + invite.code}});
}

// Removes the entry with the id from one of the studio's lists (invitations, tokens) and records
// the action with the target `describe` gives; 404 `missing` + id when there is none.
template <class Entry, class Describe>
Reply revoke(const StudioCaller& caller, std::vector<Entry>& list, const std::string& id, const char* missing,
             const char* action, Describe describe) {
  // Entries are matched by id. The target text is taken before the erase, while the entry still
  // exists.
  const auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id; });
  if (it == list.end()) return error_reply(404, missing + id + ".");
  const std::string target = describe(*it);
  list.erase(it);
  caller.record(action, target);
  return ok();
}

Reply delete_invite(const StudioCaller& caller, const std::string& id) {
  if (auto refused = caller.refuse_without("members.manage")) return *refused;
  return revoke(caller, caller.studio->invites, id, "There is no invite link ", "invite.revoke",
                [](const InviteData& i) { return "an invite link for " + i.role; });
}

// POST /api/invites/{code}/accept: the signed-in account joins the studio with the link's role.
Reply accept_invite(FakeService::State& st, const Incoming& in, const std::string& code) {
  std::string token;
  const AccountData* a = account_of(st, in, &token);
  if (!a) return error_reply(401, "Sign in first.");
  for (auto& [slug, s] : st.studios) {
    for (auto& i : s.invites) {
      if (i.code != code) continue;
      if (!active(i)) return error_reply(410, "This invite link has expired or been used up.");
      if (find_member(s, token)) return error_reply(409, "You're already a member of " + s.name + ".");
      ++i.uses;
      s.members.push_back({token, i.role, now_text()});
      s.audit.push_back({now_text(), a->email, std::nullopt, "member.join", s.name});
      return ok({{"slug", slug}, {"name", s.name}, {"role", i.role}});
    }
  }
  return error_reply(404, "This invite link isn't valid.");
}

// Members are matched through their account's e-mail. A member whose token names no account reads
// as an empty e-mail.
StudioMemberData* member_by_email(FakeService::State& st, StudioData& s, const std::string& email) {
  for (auto& m : s.members)
    if (email_of(st, m.account) == email) return &m;
  return nullptr;
}

Reply patch_member(FakeService::State& st, const Incoming& in, const StudioCaller& caller) {
  if (auto refused = caller.refuse_without("members.manage")) return *refused;
  json body;
  if (auto bad = read_body(in, body)) return *bad;
  const std::string email = text_of(body, "email");
  const std::string role = text_of(body, "role");
  if (!is_role(role)) return error_reply(400, "Unknown role \"" + role + "\".");
  StudioMemberData* m = member_by_email(st, *caller.studio, email);
  if (!m) return error_reply(404, email + " isn't a member of this studio.");
  // The first check applies to the target's current role, so an admin is stopped on an owner. The
  // second applies to the new role. Demoting the only owner is refused: with one owner, owner to
  // admin gives 400.
  if (!may_assign(caller.member->role, m->role)) return error_reply(403, "You can't change the role of an owner.");
  if (!may_assign(caller.member->role, role)) return error_reply(403, "You can't make someone " + role + ".");
  if (m->role == "owner" && role != "owner" && owner_count(*caller.studio) == 1)
    return error_reply(400, "A studio needs at least one owner.");
  m->role = role;
  caller.record("member.role", email + " to " + role);
  return ok();
}

Reply remove_member(FakeService::State& st, const Incoming& in, const StudioCaller& caller) {
  json body;
  if (auto bad = read_body(in, body)) return *bad;
  const std::string email = text_of(body, "email");
  StudioMemberData* m = member_by_email(st, *caller.studio, email);
  if (!m) return error_reply(404, email + " isn't a member of this studio.");
  // Leaving oneself needs no permission, but the last owner can neither leave nor be removed.
  const bool leaving = m == caller.member;
  if (!leaving) {
    if (auto refused = caller.refuse_without("members.manage")) return *refused;
    if (!may_assign(caller.member->role, m->role)) return error_reply(403, "You can't remove an owner.");
  }
  if (m->role == "owner" && owner_count(*caller.studio) == 1) return error_reply(400, "A studio needs at least one owner.");
  // Recorded before the caller's own entry goes away.
  caller.record(leaving ? "member.leave" : "member.remove", leaving ? caller.studio->name : email);
  auto& members = caller.studio->members;
  // `m` points into the members vector, so subtracting data() gives its index for erase.
  members.erase(members.begin() + (m - members.data()));
  return ok();
}

// ---- API tokens ----

const std::vector<std::string>& token_permission_choices() {
  // The only permissions a token can carry. game.play and the member-management ones are refused.
  static const std::vector<std::string> choices = {"game.publish", "channel.protected", "game.manage"};
  return choices;
}

Reply get_tokens(const StudioCaller& caller) {
  if (auto refused = caller.refuse_without("tokens.manage")) return *refused;
  json list = json::array();
  for (const auto& t : caller.studio->tokens) {
    list.push_back({{"id", t.id},
                    {"name", t.name},
                    {"permissions", t.permissions},
                    {"games", t.games ? json(*t.games) : json(nullptr)},
                    {"last_used_at", t.last_used_at ? json(*t.last_used_at) : json(nullptr)},
                    {"expires_at", t.expires ? json(when_text(*t.expires)) : json(nullptr)}});
  }
  return ok({{"tokens", list}});
}

Reply post_token(FakeService::State& st, const Incoming& in, const StudioCaller& caller) {
  if (auto refused = caller.refuse_without("tokens.manage")) return *refused;
  json body;
  if (auto bad = read_body(in, body)) return *bad;
  ApiTokenData t;
  t.name = trimmed(text_of(body, "name"));
  if (t.name.empty()) return error_reply(400, "Name the token.");
  const auto perms = body.find("permissions");
  if (perms == body.end() || !perms->is_array() || perms->empty())
    return error_reply(400, "Give the token at least one permission.");
  // Each entry must be one of the choices and held by the caller's own role. A non-string entry
  // reads as empty text and is refused. Duplicates are kept once.
  for (const auto& p : *perms) {
    const std::string id = p.is_string() ? p.get<std::string>() : std::string();
    const auto& choices = token_permission_choices();
    if (std::find(choices.begin(), choices.end(), id) == choices.end())
      return error_reply(400, "A token can't carry the permission \"" + id + "\".");
    if (!has_permission(caller.member->role, id))
      return error_reply(403, "You can't give a token a permission you don't have.");
    if (std::find(t.permissions.begin(), t.permissions.end(), id) == t.permissions.end()) t.permissions.push_back(id);
  }
  const auto games = body.find("games");
  // An absent or null games field, or an empty array, leaves games unset, so the token covers
  // every game of the studio.
  if (games != body.end() && !games->is_null()) {
    if (!games->is_array()) return error_reply(400, "games is a list of game slugs.");
    std::vector<std::string> list;
    for (const auto& g : *games) {
      const std::string slug = g.is_string() ? g.get<std::string>() : std::string();
      const auto& owned = caller.studio->games;
      if (std::find(owned.begin(), owned.end(), slug) == owned.end())
        return error_reply(400, "This studio has no game " + slug + ".");
      list.push_back(slug);
    }
    if (!list.empty()) t.games = std::move(list);
  }
  const auto days = body.find("expires_days");
  // An absent or null expires_days gives a token that never expires.
  if (days != body.end() && !days->is_null()) {
    const auto n = whole_of(body, "expires_days", 1, 365);
    if (!n) return error_reply(400, "A token expires after 1 to 365 days, or never.");
    t.expires = static_cast<std::int64_t>(std::time(nullptr)) + *n * 86400;
  }
  // The secret is the prefix plus 48 hex characters. Only its hash is kept, so find_api_token can
  // match it later.
  const std::string secret = std::string(kApiTokenPrefix) + random_hex(24);
  t.id = st.next_id("apitoken-");
  t.secret_sha256 = sha256_hex(secret);
  caller.studio->tokens.push_back(t);
  caller.record("token.create", t.name);
  // The only time the token itself leaves the service.
  return ok({{"id", t.id}, {"name", t.name}, {"token", secret}});
}

Reply delete_token(const StudioCaller& caller, const std::string& id) {
  if (auto refused = caller.refuse_without("tokens.manage")) return *refused;
  return revoke(caller, caller.studio->tokens, id, "There is no API token ", "token.revoke",
                [](const ApiTokenData& t) { return t.name; });
}

// ---- activity ----

Reply get_audit(const Incoming& in, const StudioCaller& caller) {
  // Reading the activity log needs members.manage.
  if (auto refused = caller.refuse_without("members.manage")) return *refused;
  std::size_t limit = 100;
  if (const auto q = in.query.find("limit"); q != in.query.end()) {
    const auto& text = q->second;
    // At most four digits, so stoul cannot overflow. The range check then refuses "0" and anything
    // over 1000, and "0100" reads as 100.
    if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return error_reply(400, "limit is a number from 1 to 1000.");
    limit = std::stoul(text);
    if (limit < 1 || limit > kAuditLimit) return error_reply(400, "limit is a number from 1 to 1000.");
  }
  json list = json::array();
  const auto& audit = caller.studio->audit;
  // Walks from the end, so the newest entries come first, up to `limit` of them.
  for (auto it = audit.rbegin(); it != audit.rend() && list.size() < limit; ++it) {
    list.push_back({{"created_at", it->created_at},
                    {"user", it->user ? json(*it->user) : json(nullptr)},
                    {"token", it->token ? json(*it->token) : json(nullptr)},
                    {"action", it->action},
                    {"target", it->target}});
  }
  return ok({{"entries", list}});
}

// /api/studios/{studio}[/…]
std::optional<Reply> studio_calls(FakeService::State& st, const Incoming& in, const std::vector<std::string>& p) {
  const std::string& m = in.method;
  // POST /api/studios is the only call here without a studio in the path. GET /api/studios returns
  // none below.
  if (p.size() == 2 && m == "POST") return post_studio(st, in);
  if (p.size() < 3) return std::nullopt;
  StudioCaller caller;
  // The caller is checked before the route is matched. A non-member gets 403 even on an unknown
  // sub-path, and a member gets 404 there.
  if (auto refused = studio_caller(st, in, p[2], caller)) return *refused;
  if (p.size() == 3 && m == "GET") return get_studio(st, caller);
  if (p.size() == 4 && p[3] == "games" && m == "POST") return post_game(st, in, caller);
  if (p.size() == 4 && p[3] == "invites" && m == "GET") return get_invites(caller);
  if (p.size() == 4 && p[3] == "invites" && m == "POST") return post_invite(st, in, caller);
  if (p.size() == 5 && p[3] == "invites" && m == "DELETE") return delete_invite(caller, p[4]);
  if (p.size() == 4 && p[3] == "members" && m == "PATCH") return patch_member(st, in, caller);
  if (p.size() == 5 && p[3] == "members" && p[4] == "remove" && m == "POST") return remove_member(st, in, caller);
  if (p.size() == 4 && p[3] == "tokens" && m == "GET") return get_tokens(caller);
  if (p.size() == 4 && p[3] == "tokens" && m == "POST") return post_token(st, in, caller);
  if (p.size() == 5 && p[3] == "tokens" && m == "DELETE") return delete_token(caller, p[4]);
  if (p.size() == 4 && p[3] == "audit" && m == "GET") return get_audit(in, caller);
  return error_reply(404, "not found");
}

// /api/games/{game}[/…] calls of the studio pages; none for the launcher's and publisher's calls.
std::optional<Reply> game_calls(FakeService::State& st, const Incoming& in, const std::vector<std::string>& p) {
  const std::string& m = in.method;
  // Routes are classified before any authorisation, so the launcher's and publisher's /api/games
  // calls return none without being refused here.
  const bool versions = p.size() == 4 && p[3] == "versions" && m == "GET";
  const bool game = p.size() == 3 && m == "PATCH";
  const bool channel = p.size() == 5 && p[3] == "channels" && (m == "PUT" || m == "PATCH");
  const bool expose = p.size() == 6 && p[3] == "versions" && p[5] == "expose" && m == "POST";
  if (!versions && !game && !channel && !expose) return std::nullopt;
  StudioCaller caller;
  if (auto refused = game_caller(st, in, p[2], caller)) return *refused;
  if (versions) return get_versions(st, p[2]);
  if (game) return patch_game(st, in, caller, p[2]);
  if (expose) return post_expose(st, caller, p[2], p[4]);
  // Only a channel route is left at this point, and it is either PUT or PATCH.
  if (m == "PUT") return put_channel(st, in, caller, p[2], p[4]);
  return patch_channel(st, in, caller, p[2], p[4]);
}

}  // namespace

std::optional<Reply> studio_routes(FakeService::State& st, const Incoming& in, const std::vector<std::string>& p) {
  // The path comes split into segments, e.g. ["api", "invites", code, "accept"] for an invitation.
  // Anything outside /api is left to the other routes.
  if (p.size() < 2 || p[0] != "api") return std::nullopt;
  if (p[1] == "studios") return studio_calls(st, in, p);
  if (p[1] == "games" && p.size() >= 3) return game_calls(st, in, p);
  if (p[1] == "invites" && p.size() == 4 && p[3] == "accept" && in.method == "POST") return accept_invite(st, in, p[2]);
  return std::nullopt;
}

}  // namespace playvane::testing
