// The fake service's protocol: one function per route, dispatched by path.
#include <algorithm>
#include <ctime>

#include "playvane/client/records.h"
#include "playvane/core/chunk_codec.h"
#include "playvane/core/hash.h"
#include "playvane/core/manifest.h"
#include "service_state.h"

namespace playvane::testing {

// The third field is the content type sent back.
Reply json_reply(int status, std::string body) { return {status, std::move(body), "application/json"}; }

// Every error body is a JSON object with a single "error" string.
Reply error_reply(int status, const std::string& message) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return json_reply(status, w.take());
}

std::optional<std::string> bearer_of(const Incoming& in) {
  const auto auth = in.header("authorization");
  // The prefix match is case-sensitive: "bearer abc" gives no token, while "Bearer " with nothing
  // after it gives an empty one.
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
}

// Null for a missing bearer, an unknown token or a revoked account. token_out is written only on
// success, so callers use the token only after checking the result.
const AccountData* account_of(const FakeService::State& st, const Incoming& in, std::string* token_out) {
  const auto bearer = bearer_of(in);
  if (!bearer) return nullptr;
  const std::string& token = *bearer;
  const auto it = st.accounts.find(token);
  if (it == st.accounts.end() || it->second.revoked) return nullptr;
  if (token_out) *token_out = token;
  return &it->second;
}

namespace {

using client::ChannelInfo;
using client::ChannelPointer;
using client::GameInfo;

// Splits after the first character, keeping empty segments. "/api/games" gives ["api","games"],
// "/api/" gives ["api",""] and "/" gives [""]. An empty path gives no parts, which handle turns
// into a 404.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Cuts in place only when the suffix is there, so "a.json" becomes "a" while "a.zst" stays
// unchanged and returns false.
bool strip_suffix(std::string& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// ---- who is asking ----


// The valid, unexpired grant the request carries.
const GrantData* grant_of(const FakeService::State& st, const Incoming& in) {
  const auto token = in.header("x-playvane-grant");
  if (!token) return nullptr;
  const auto it = st.grants.find(*token);
  if (it == st.grants.end()) return nullptr;
  // Compared against the current wall-clock second: a grant whose exp equals the current second is
  // still accepted.
  if (it->second.exp < static_cast<std::uint64_t>(std::time(nullptr))) return nullptr;
  return &it->second;
}

// With a null channel only the game is checked; the manifest and chunk routes ask this way.
bool grant_covers(const GrantData* g, const std::string& slug, const std::string* channel) {
  if (!g) return false;
  const auto game = g->games.find(slug);
  if (game == g->games.end()) return false;
  return !channel || game->second.contains(*channel);
}

// Whether the account may install and play the branch.
bool may_use(const FakeService::State& st, const GameData& g, const ChannelData& c, const std::string& token,
             const AccountData& a, const std::string& slug, const std::string& channel) {
  // Any one of four paths is enough: a public branch, an explicitly allowed (slug, channel) pair,
  // membership of the branch, or membership of the game's studio.
  return publicly_reachable(g, c) || a.allowed.contains({slug, channel}) || c.members.contains(token) ||
         studio_member_of_game(st, slug, token);
}

// ---- catalogue and grant ----

// Signed out (`account` null): the public branches only. Signed in: also the private branches
// the account may use and the branches it may join.
std::vector<GameInfo> catalogue(const FakeService::State& st, const AccountData* account, const std::string& token) {
  std::vector<GameInfo> out;
  for (const auto& [slug, g] : st.games) {
    GameInfo info;
    info.slug = slug;
    info.name = g.name;
    for (const auto& [name, c] : g.channels) {
      ChannelInfo ci;
      ci.version = c.version;
      ci.total_size = c.total_size;
      ci.published_at = c.published_at;
      ci.is_private = c.is_private;
      // The tests run in a fixed order, so a public branch is always "public" even to an account
      // that could also reach it privately. "open" appears only for signed-in accounts that cannot
      // yet play.
      if (publicly_reachable(g, c)) {
        ci.access = "public";
      } else if (account && may_use(st, g, c, token, *account, slug, name)) {
        ci.access = "private";
      } else if (account && c.joinable) {
        ci.access = "open";
        ci.playable = false;
        ci.can_join = true;
      } else {
        continue;
      }
      info.channels.emplace(name, std::move(ci));
    }
    // A game with no branch visible to this caller is left out entirely rather than listed empty.
    if (!info.channels.empty()) out.push_back(std::move(info));
  }
  return out;
}

Reply get_games(FakeService::State& st, const Incoming& in) {
  std::string token;
  // A missing, unknown or revoked token falls back to the signed-out catalogue instead of a 401.
  const AccountData* a = account_of(st, in, &token);
  return json_reply(200, json::to_json(client::Games{catalogue(st, a, token), st.cdn}));
}

Reply post_grant(FakeService::State& st, const Incoming& in) {
  std::string token;
  const AccountData* a = account_of(st, in, &token);
  if (!a) return error_reply(401, "not signed in");
  GrantData g;
  // Expiry is the current second plus the lifetime's count. A count of 3600 at second 1000 gives
  // exp 4600, which grant_of accepts until the clock passes 4600.
  g.exp = static_cast<std::uint64_t>(std::time(nullptr)) + static_cast<std::uint64_t>(st.grant_lifetime.count());
  for (const auto& [slug, game] : st.games) {
    for (const auto& [name, c] : game.channels) {
      // Only non-public branches the account may use go into the grant, each marked "read"; public
      // branches need no grant.
      if (!publicly_reachable(game, c) && may_use(st, game, c, token, *a, slug, name)) g.games[slug][name] = "read";
    }
  }
  const std::string grant = FakeService::make_grant_token(json::to_json(g));
  // Each call mints and stores a new grant, and earlier grants stay valid until they expire.
  st.grants[grant] = g;
  return json_reply(200, json::to_json(client::GrantResponse{grant, catalogue(st, a, token), st.cdn}));
}

// ---- pointers, manifests, chunks ----

Reply pointer_reply(const ChannelData* c) {
  // Null stands for both a missing branch and one hidden from the caller, so the two give the same
  // 404.
  if (!c) return error_reply(404, "no such branch");
  return json_reply(200, c->pointer_json);
}

// A stored chunk frame, by the name its path gives (".zst" already cut off).
Reply chunk_reply(const FakeService::State& st, const std::string& hash) {
  const auto it = st.chunks.find(hash);
  if (it == st.chunks.end()) return error_reply(404, "no such chunk");
  // The stored compressed frame is sent back byte for byte.
  return {200, it->second, "application/zstd"};
}

// The content host: /{cdn|mirror}/channels/{slug}/{channel}.json, /{…}/chunks/{hash}.zst and
// /{…}/manifests/{slug}/{version}.json. It serves public branches only, and every stored chunk.
Reply content_host(FakeService::State& st, const std::vector<std::string>& p) {
  // p[0] is "cdn" or "mirror", and both serve the same content.
  if (p.size() == 4 && p[1] == "channels") {
    std::string channel = p[3];
    if (!strip_suffix(channel, ".json")) return error_reply(404, "not found");
    const ChannelData* c = find_channel(st, p[2], channel);
    // find_channel returns non-null only when the game exists, so at() finds it. A private branch
    // is then hidden as if it did not exist.
    if (c && !publicly_reachable(st.games.at(p[2]), *c)) c = nullptr;
    return pointer_reply(c);
  }
  // Chunks are served here with no grant or branch check.
  if (p.size() == 3 && p[1] == "chunks") {
    std::string hash = p[2];
    if (!strip_suffix(hash, ".zst")) return error_reply(404, "not found");
    return chunk_reply(st, hash);
  }
  if (p.size() == 4 && p[1] == "manifests") {
    std::string version = p[3];
    if (!strip_suffix(version, ".json")) return error_reply(404, "not found");
    const auto v = st.versions.find({p[2], version});
    if (v == st.versions.end()) return error_reply(404, "no such manifest");
    // A manifest of a version no public branch points at stays private.
    const auto g = st.games.find(p[2]);
    // A stored version is public only while some public branch of that game currently points at
    // it.
    const bool is_public = g != st.games.end() && std::any_of(g->second.channels.begin(), g->second.channels.end(),
                                                               [&](const auto& kv) {
                                                                 return publicly_reachable(g->second, kv.second) &&
                                                                        kv.second.version == version;
                                                               });
    if (!is_public) return error_reply(404, "no such manifest");
    return json_reply(200, v->second.manifest_json);
  }
  return error_reply(404, "not found");
}

Reply private_routes(FakeService::State& st, const Incoming& in, const std::vector<std::string>& p) {
  // A missing grant header gives 401, while a header naming an unknown or expired grant gives 403.
  const GrantData* g = grant_of(st, in);
  if (!in.header("x-playvane-grant")) return error_reply(401, "access grant required");
  if (!g) return error_reply(403, "access grant invalid or expired");
  // /api/private/channels/{slug}/{channel}
  if (p.size() == 5 && p[2] == "channels") {
    if (!grant_covers(g, p[3], &p[4])) return error_reply(403, "no access to this branch");
    return pointer_reply(find_channel(st, p[3], p[4]));
  }
  // /api/private/manifests/{game}/{version}.json
  if (p.size() == 5 && p[2] == "manifests") {
    std::string version = p[4];
    if (!strip_suffix(version, ".json")) return error_reply(404, "not found");
    if (!grant_covers(g, p[3], nullptr)) return error_reply(403, "no access to this game");
    const auto v = st.versions.find({p[3], version});
    if (v == st.versions.end()) return error_reply(404, "no such manifest");
    return json_reply(200, v->second.manifest_json);
  }
  // /api/private/chunks/{hash}.zst?game=&version=
  if (p.size() == 4 && p[2] == "chunks") {
    std::string hash = p[3];
    if (!strip_suffix(hash, ".zst")) return error_reply(404, "not found");
    const auto game = in.query.find("game");
    // The version parameter must be present, but access is decided by whether the grant covers the
    // game alone.
    if (game == in.query.end() || !in.query.contains("version")) return error_reply(400, "game and version required");
    if (!grant_covers(g, game->second, nullptr)) return error_reply(403, "no access to this game");
    return chunk_reply(st, hash);
  }
  return error_reply(404, "not found");
}

// ---- sign-in and account ----

struct DeviceTokenBody {
  // The only required field; the other two are accepted and ignored.
  std::string device_code;
  std::string grant_type;
  std::string client_id;
};
// The pointer argument only selects this overload for json::parse. The record is built once, on
// first use.
const json::Record<DeviceTokenBody>& json_record(const DeviceTokenBody*) {
  static const auto r = json::Record<DeviceTokenBody>("DeviceTokenBody")
                            .required("device_code", &DeviceTokenBody::device_code)
                            .optional("grant_type", &DeviceTokenBody::grant_type)
                            .optional("client_id", &DeviceTokenBody::client_id);
  return r;
}

Reply post_device_code(FakeService::State& st, const Incoming& in) {
  DeviceData d;
  const std::string device_code = st.next_id("device-");
  // Built from st.counter as next_id leaves it.
  d.user_code = "CODE-" + std::to_string(st.counter);
  // Measured on the steady clock, so changes to the wall clock do not move the expiry.
  d.expires = std::chrono::steady_clock::now() + std::chrono::seconds(st.device_flow.expires_in);
  // With auto-approve the token is set now, so the first poll already succeeds.
  if (st.device_flow.auto_approve) d.token = st.ensure_default_token();
  // Falls back to base_url + "/device?user_code=CODE-n" when no complete verification URI is
  // configured.
  client::DeviceCode reply{device_code, d.user_code,
                           st.device_flow.verification_uri_complete.value_or(in.base_url + "/device?user_code=" +
                                                                             d.user_code),
                           st.device_flow.interval, st.device_flow.expires_in};
  st.devices[device_code] = d;
  return json_reply(200, json::to_json(reply));
}

Reply post_device_token(FakeService::State& st, const Incoming& in) {
  auto body = json::parse<DeviceTokenBody>(in.body);
  if (!body.ok()) return error_reply(400, "invalid_request");
  const auto it = st.devices.find(body->device_code);
  // Checked in order: malformed body, unknown code, denied, expired, then still pending.
  if (it == st.devices.end()) return error_reply(400, "invalid_grant");
  DeviceData& d = it->second;
  if (d.denied) return error_reply(400, "access_denied");
  if (std::chrono::steady_clock::now() > d.expires) return error_reply(400, "expired_token");
  if (!d.token) return error_reply(400, "authorization_pending");
  json::Writer w;
  w.begin_object();
  w.key("access_token");
  w.string(*d.token);
  w.key("token_type");
  w.string("Bearer");
  w.end_object();
  // The device entry is erased once its token is handed out, so a second poll with the same code
  // gets invalid_grant.
  st.devices.erase(it);
  return json_reply(200, w.take());
}

// The page a browser opens: approves the code as the default account.
Reply get_device_page(FakeService::State& st, const Incoming& in) {
  const auto code = in.query.find("user_code");
  // The code is approved by setting its token; neither expiry nor denial is checked here, and
  // post_device_token hands the token out on its next poll.
  DeviceData* d = code == in.query.end() ? nullptr : st.device_by_user_code(code->second);
  if (!d) return {404, "<!doctype html><title>Playvane</title><p>Unknown code.</p>", "text/html"};
  d->token = st.ensure_default_token();
  return {200, "<!doctype html><title>Playvane</title><p>Signed in. You can close this page.</p>", "text/html"};
}

Reply get_me(FakeService::State& st, const Incoming& in) {
  std::string token;
  const AccountData* a = account_of(st, in, &token);
  if (!a) return error_reply(401, "not signed in");
  json::Writer w;
  w.begin_object();
  w.key("user");
  w.begin_object();
  w.key("email");
  w.string(a->email);
  w.key("name");
  w.string(a->name);
  w.key("platform_admin");
  w.boolean(a->platform_admin);
  w.end_object();
  w.key("studios");
  // Inserted as already-serialized JSON rather than escaped as a string.
  w.raw(studio_list_json(st, token));
  w.end_object();
  return json_reply(200, w.take());
}

Reply post_sign_out(FakeService::State& st, const Incoming& in) {
  std::string token;
  if (!account_of(st, in, &token)) return error_reply(401, "not signed in");
  // The account record is kept but marked revoked, so account_of refuses the token from now on,
  // and a second sign-out gets 401.
  st.accounts[token].revoked = true;
  return json_reply(200, "{}");
}

Reply post_join(FakeService::State& st, const Incoming& in, const std::string& slug, const std::string& channel) {
  std::string token;
  if (!account_of(st, in, &token)) return error_reply(401, "Sign in first.");
  const auto g = st.games.find(slug);
  // Checked first so that operator[] on the next line never creates a branch.
  if (g == st.games.end() || !g->second.channels.contains(channel)) return error_reply(404, "no such branch");
  ChannelData& c = g->second.channels[channel];
  // Joining a public branch succeeds without adding a member.
  if (!c.is_private) return json_reply(200, "{}");
  if (!c.joinable) return error_reply(403, "This branch is not open to join.");
  c.members.insert(token);
  return json_reply(200, "{}");
}

// ---- publishing ----

struct HashesBody {
  std::vector<std::string> hashes;
};
const json::Record<HashesBody>& json_record(const HashesBody*) {
  static const auto r = json::Record<HashesBody>("HashesBody").required("hashes", &HashesBody::hashes);
  return r;
}

// The bearer may publish to the game: a studio's game or an API token by the studio's roles;
// otherwise signed in, and the owner when the game has one.
std::optional<Reply> refuse_publisher(FakeService::State& st, const Incoming& in, const std::string& slug,
                                      std::string* token, StudioPublisher* who = nullptr) {
  StudioPublisher studio;
  // A refusal from the studio check is returned as is. When the studio check applies, the account
  // and ownership checks below are skipped.
  if (auto refused = check_studio_publisher(st, in, slug, studio)) return refused;
  if (studio.applies) {
    if (who) *who = studio;
    if (!core::is_valid_slug(slug)) return error_reply(400, "invalid game slug");
    return std::nullopt;
  }
  // Outside studios the order is: signed in (401), then owner (403), then slug (400). An unsigned
  // request with a bad slug therefore gets 401.
  if (!account_of(st, in, token)) return error_reply(401, "not signed in");
  const auto g = st.games.find(slug);
  if (g != st.games.end() && g->second.owner && *g->second.owner != *token)
    return error_reply(403, "You can't publish to this game.");
  if (!core::is_valid_slug(slug)) return error_reply(400, "invalid game slug");
  return std::nullopt;
}

Reply post_missing(FakeService::State& st, const Incoming& in, const std::string& slug) {
  std::string token;
  if (auto r = refuse_publisher(st, in, slug, &token)) return *r;
  auto body = json::parse<HashesBody>(in.body);
  if (!body.ok()) return error_reply(400, body.error().text());
  json::Writer w;
  w.begin_object();
  w.key("missing");
  w.begin_array();
  // Missing hashes are listed in request order, and duplicates are repeated.
  for (const auto& h : body->hashes)
    if (!st.chunks.contains(h)) w.string(h);
  w.end_array();
  w.key("present");
  w.begin_object();
  for (const auto& h : body->hashes) {
    const auto it = st.chunks.find(h);
    if (it == st.chunks.end()) continue;
    w.key(h);
    // The value is the stored compressed frame's size, not the plain chunk size.
    w.unsigned_int(it->second.size());
  }
  w.end_object();
  w.end_object();
  return json_reply(200, w.take());
}

Reply put_chunk(FakeService::State& st, const Incoming& in, const std::string& slug, const std::string& hash) {
  std::string token;
  if (auto r = refuse_publisher(st, in, slug, &token)) return *r;
  if (!core::is_hash_text(hash)) return error_reply(400, "invalid chunk hash");
  const auto size_text = in.header("x-chunk-size");
  std::uint64_t size = 0;
  // At most 10 digits, so the value stays below 10^10 and cannot overflow 64 bits before the
  // kMaxChunkSize check.
  if (!size_text || size_text->empty() || size_text->size() > 10) return error_reply(400, "x-chunk-size required");
  for (char c : *size_text) {
    if (c < '0' || c > '9') return error_reply(400, "x-chunk-size must be digits");
    // "65536" accumulates as 6, 65, 655, 6553 and then 65536.
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (size > core::kMaxChunkSize) return error_reply(400, "chunk too large");
  // Every stored frame must decompress to bytes whose BLAKE3 is its name.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.body.data());
  // The declared size and the hash both go to decompress_chunk, so a frame is refused unless it
  // yields that many bytes with that BLAKE3.
  auto plain = core::decompress_chunk({bytes, in.body.size()}, static_cast<std::uint32_t>(size), hash);
  if (!plain.ok()) return error_reply(400, "chunk refused: " + plain.error().text());
  // A frame already stored under the hash is replaced by the new one.
  st.chunks.insert_or_assign(hash, in.body);
  return json_reply(201, "{}");
}

Reply put_version(FakeService::State& st, const Incoming& in, const std::string& slug, const std::string& version) {
  std::string token;
  StudioPublisher who;
  if (auto r = refuse_publisher(st, in, slug, &token, &who)) return *r;
  const auto channel = in.query.find("channel");
  if (channel == in.query.end() || channel->second.empty()) return error_reply(400, "channel required");
  auto manifest = core::parse_manifest(in.body);
  if (!manifest.ok()) return error_reply(400, "manifest: " + manifest.error().text());
  if (auto valid = core::validate_manifest(*manifest); !valid.ok()) return error_reply(400, valid.error().text());
  if (manifest->game != slug || manifest->version != version)
    return error_reply(400, "manifest names another game or version");
  // Versions are immutable: republishing the same version of a game is refused, even to another
  // channel.
  if (st.versions.contains({slug, version})) return error_reply(409, "version " + version + " already exists");
  for (const auto& f : manifest->files) {
    for (const auto& c : f.chunks) {
      const auto it = st.chunks.find(c.hash);
      if (it == st.chunks.end()) return error_reply(400, "missing chunk " + c.hash);
      // The manifest's zsize must equal the stored frame's length, as put_chunk stored it.
      if (it->second.size() != c.zsize) return error_reply(400, "wrong zsize for chunk " + c.hash);
    }
  }
  PublishOptions options;
  options.channel = channel->second;
  auto g = st.games.find(slug);
  bool new_branch = true;
  if (g != st.games.end()) {
    const auto c = g->second.channels.find(options.channel);
    if (c != g->second.channels.end()) {
      new_branch = false;
      // An existing branch keeps its privacy and joinability; a new branch gets PublishOptions'
      // defaults.
      options.private_channel = c->second.is_private;
      options.joinable = c->second.joinable;
    }
  }
  options.published_at = now_text();
  auto published = store_version(st, slug, *manifest, in.body, options);
  if (who.applies) {
    // A studio's new "stable" branch is protected from the start.
    if (new_branch && options.channel == "stable") st.games[slug].channels[options.channel].is_protected = true;
    note_studio_publish(st, who, slug, version, options.channel);
  } else if (!st.games[slug].owner) {
    // The first publisher outside a studio becomes the owner, and refuse_publisher then refuses
    // other tokens.
    st.games[slug].owner = token;
  }
  return json_reply(200, published.pointer_json);
}

}  // namespace

// Exact-key lookup, so callers pass the lowercase names the routes use.
std::optional<std::string> Incoming::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string FakeService::State::ensure_default_token() {
  // Created lazily on first need and reused afterwards, so every auto-approved or page-approved
  // device gets the same account.
  if (!default_token) {
    default_token = next_id("token-");
    accounts[*default_token] = AccountData{"player@example.com", "Player", {}, false};
  }
  return *default_token;
}

DeviceData* FakeService::State::device_by_user_code(const std::string& user_code) {
  // A linear scan that returns the first device with that user code.
  for (auto& [device_code, d] : devices)
    if (d.user_code == user_code) return &d;
  return nullptr;
}

const ChannelData* find_channel(const FakeService::State& st, const std::string& slug, const std::string& channel) {
  const auto g = st.games.find(slug);
  if (g == st.games.end()) return nullptr;
  const auto c = g->second.channels.find(channel);
  return c == g->second.channels.end() ? nullptr : &c->second;
}

// UTC in ISO 8601 form: 0 gives "1970-01-01T00:00:00Z" and 86400 gives "1970-01-02T00:00:00Z".
std::string when_text(std::int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string now_text() { return when_text(static_cast<std::int64_t>(std::time(nullptr))); }

PublishedVersion store_version(FakeService::State& st, const std::string& slug, const core::Manifest& manifest,
                               const std::string& manifest_json, const PublishOptions& options) {
  PublishedVersion out;
  out.manifest = manifest;
  out.manifest_json = manifest_json;
  out.manifest_sha256 = sha256_hex(manifest_json);

  std::uint64_t total = 0;
  // The total is the sum of the plain file sizes, so files of 10 and 20 bytes give 30 whatever
  // their compressed sizes.
  for (const auto& f : manifest.files) total += f.size;
  ChannelPointer p;
  p.game = slug;
  p.channel = options.channel;
  p.version = manifest.version;
  // The key matches the content host's /{cdn|mirror}/manifests/{slug}/{version}.json route.
  p.manifest_key = "manifests/" + slug + "/" + manifest.version + ".json";
  p.manifest_sha256 = out.manifest_sha256;
  p.total_size = total;
  p.published_at = options.published_at;
  p.is_private = options.private_channel;
  out.pointer_json = json::to_json(p);

  GameData& g = st.games[slug];
  // Set only for a game that has no name yet, so a seeded name survives publishing.
  if (g.name.empty()) g.name = options.name.empty() ? slug : options.name;
  ChannelData& c = g.channels[options.channel];
  c.version = manifest.version;
  c.pointer_json = out.pointer_json;
  c.total_size = total;
  c.published_at = options.published_at;
  c.is_private = options.private_channel;
  c.joinable = options.joinable;

  VersionData& v = st.versions[{slug, manifest.version}];
  // A freshly created entry has order 0. Once a version has been publicly reachable, its exposed
  // flag stays set even when it is stored again from a private branch.
  const bool was_exposed = v.order != 0 && v.exposed;
  v = {manifest_json, out.manifest_sha256, total, options.published_at, ++st.counter,
       was_exposed || publicly_reachable(g, c), std::nullopt};
  return out;
}

Reply handle(FakeService::State& st, const Incoming& in) {
  // One lock covers the whole request, so every route sees and changes the state without
  // interleaving with another request.
  std::lock_guard lock(st.mu);
  const auto p = split_path(in.path);
  const std::string& m = in.method;
  if (p.empty()) return error_reply(404, "not found");

  if ((p[0] == "cdn" || p[0] == "mirror") && m == "GET") return content_host(st, p);
  if (p[0] == "device" && p.size() == 1 && m == "GET") return get_device_page(st, in);
  if (p[0] != "api" || p.size() < 2) return error_reply(404, "not found");

  if (p[1] == "private" && m == "GET") return private_routes(st, in, p);
  if (p.size() == 2 && p[1] == "games" && m == "GET") return get_games(st, in);
  if (p.size() == 2 && p[1] == "me" && m == "GET") return get_me(st, in);
  if (p.size() == 3 && p[1] == "access" && p[2] == "grant" && m == "POST") return post_grant(st, in);
  if (p.size() == 4 && p[1] == "auth" && p[2] == "device" && m == "POST") {
    if (p[3] == "code") return post_device_code(st, in);
    if (p[3] == "token") return post_device_token(st, in);
  }
  if (p.size() == 3 && p[1] == "auth" && p[2] == "sign-out" && m == "POST") return post_sign_out(st, in);
  // Studio routes are tried before the game routes below, so they can claim any /api path not
  // matched above.
  if (auto studio = studio_routes(st, in, p)) return *studio;

  if (p[1] == "games" && p.size() >= 4) {
    const std::string& slug = p[2];
    // /api/games/{slug}/channels/{channel}
    if (p.size() == 5 && p[3] == "channels" && m == "GET") {
      const ChannelData* c = find_channel(st, slug, p[4]);
      // A non-public branch is shown only with a grant that covers it; otherwise the reply is the
      // same 404 as for a missing branch.
      if (c && !publicly_reachable(st.games.at(slug), *c) && !grant_covers(grant_of(st, in), slug, &p[4])) c = nullptr;
      return pointer_reply(c);
    }
    if (p.size() == 6 && p[3] == "channels" && p[5] == "join" && m == "POST") return post_join(st, in, slug, p[4]);
    if (p.size() == 5 && p[3] == "chunks" && p[4] == "missing" && m == "POST") return post_missing(st, in, slug);
    if (p.size() == 5 && p[3] == "chunks" && m == "PUT") return put_chunk(st, in, slug, p[4]);
    if (p.size() == 5 && p[3] == "versions" && m == "PUT") return put_version(st, in, slug, p[4]);
  }
  return error_reply(404, "not found");
}

}  // namespace playvane::testing
