// The service half of a refresh: the catalogue step when due, the name sync, then the pointer
// step with manifests and download sizes.
#include <ctime>
#include <memory>

#include "playvane/client/game_dirs.h"
#include "playvane/client/remote_client.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_scan.h"
#include "playvane/engine/refresh.h"
#include "playvane/engine/user_message.h"
#include "service_reply.h"

namespace playvane::engine {

namespace {

using client::ClientError;
using client::RemoteClient;

std::uint64_t now_unix_secs() {
  const std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

bool catalogue_due(Engine& engine, const RemoteClient& rc, bool signed_in, bool force) {
  if (signed_in) {
    const auto grant = rc.current_grant();
    if (!grant) return true;
    const std::uint64_t now = now_unix_secs();
    const std::uint64_t left = grant->exp > now ? grant->exp - now : 0;
    if (left < static_cast<std::uint64_t>(kGrantRenewMargin.count())) return true;
  }
  if (force) return true;
  std::lock_guard lock(engine.last_catalogue_lock);
  return !engine.last_catalogue_fetch ||
         std::chrono::steady_clock::now() - *engine.last_catalogue_fetch > kCatalogueMaxAge;
}

// POST {api}/api/access/grant with the session's token and no body; on success the grant and the
// content host are stored in the client and the grant's catalogue is returned.
Result<std::vector<client::GameInfo>, ClientError> fetch_grant(const RemoteClient& rc, const std::string& token) {
  client::HttpRequest request;
  request.method = "POST";
  request.url = rc.api() + "/api/access/grant";
  request.set_header("authorization", "Bearer " + token, /*sensitive=*/true);
  request.set_header("origin", rc.api());
  auto reply = checked_reply(rc, request, "access grant");
  if (!reply) return fail(std::move(reply).error());
  auto parsed = json::parse<client::GrantResponse>(reply->text());
  if (!parsed) return fail(decode_error(*reply, parsed.error().text()));
  rc.set_grant(parsed->grant);
  rc.set_cdn_base(parsed->cdn ? std::optional<std::string_view>(*parsed->cdn) : std::nullopt);
  return std::move(parsed->games);
}

// The catalogue for this user: the grant's when signed in, the public list otherwise or when
// the service has ended the session.
Result<std::vector<client::GameInfo>, ClientError> fetch_catalogue(Engine& engine, const RemoteClient& rc,
                                                                   const std::optional<std::string>& token) {
  if (token) {
    auto games = fetch_grant(rc, *token);
    if (games || games.error().kind != ClientError::Kind::Message) return games;
    end_session(engine, std::string(kSignedOutByServiceText));
  }
  return client::fetch_games(rc, std::nullopt);
}

struct PointerTarget {
  std::string slug;
  std::string channel;
  std::optional<client::GameDirs> dirs;
  std::string library;  // with dirs: the library they are in
};

std::vector<PointerTarget> pointer_targets(const EngineState& s) {
  std::vector<PointerTarget> out;
  for (const auto& g : s.games) {
    if (g.job) continue;
    const auto it = g.channels.find(g.channel);
    if (it == g.channels.end() || !it->second.playable) continue;
    PointerTarget t{g.slug, g.channel, std::nullopt};
    if (g.installed) {
      if (auto dirs = client::game_dirs(g.installed->path, g.slug)) t.dirs = std::move(dirs).value();
      t.library = g.installed->path.string();
    }
    out.push_back(std::move(t));
  }
  return out;
}

// One target of the pointer step; a failure that counts is kept in `first_error`.
void refresh_pointer(Engine& engine, const RemoteClient& rc, const PointerTarget& target, bool force,
                     std::optional<std::string>& first_error) {
  auto note = [&](const ClientError& e) {
    if (!first_error) first_error = user_message(e);
  };
  auto pointer = force ? client::fetch_pointer_fresh(rc, target.slug, target.channel)
                       : client::fetch_pointer(rc, client::pointer_request(rc, target.slug, target.channel),
                                               target.slug + "/" + target.channel);
  if (!pointer) {
    if (pointer.error().kind != ClientError::Kind::NotFound) note(pointer.error());
    return;
  }

  struct Seen {
    bool present = false;
    bool planned = false;
    std::optional<std::string> installed_version;
  };
  const Seen seen = engine.read_state([&](const EngineState& s) {
    const GameEntry* g = find_game(s, target.slug);
    if (!g) return Seen{};
    return Seen{true, g->plan && g->plan->version == pointer->version, g->installed_version};
  });

  std::optional<DownloadPlan> plan;
  if (seen.present && !seen.planned && seen.installed_version != pointer->version) {
    auto manifest = client::fetch_manifest(rc, *pointer);
    if (!manifest) {
      note(manifest.error());
    } else {
      // Read on its library's drive's thread: a library that does not answer leaves the game
      // unplanned until a later refresh, and holds up no other game's check.
      auto local = std::make_shared<std::optional<core::Manifest>>();
      const bool answered =
          !target.dirs || run_on_library_drive(engine, target.library, [local, state_dir = target.dirs->state_dir] {
            auto read = client::read_installed_manifest(state_dir);
            if (read) *local = std::move(read).value();
          });
      if (answered) plan = download_size(*local, *manifest);
    }
  }

  engine.update_state([&](EngineState& s) {
    GameEntry* g = find_game(s, target.slug);
    if (!g) return;
    g->latest = std::move(pointer).value();
    if (plan) g->plan = std::move(plan);
  });
}

}  // namespace

std::optional<std::string> refresh_remote(const std::shared_ptr<Engine>& engine, bool force) {
  const auto rc = current_client(*engine);
  std::optional<std::string> token;
  {
    std::lock_guard lock(engine->session_lock);
    if (engine->session) token = engine->session->token;
  }

  if (catalogue_due(*engine, *rc, token.has_value(), force)) {
    auto catalogue = fetch_catalogue(*engine, *rc, token);
    if (!catalogue) return user_message(catalogue.error());
    {
      std::lock_guard lock(engine->last_catalogue_lock);
      engine->last_catalogue_fetch = std::chrono::steady_clock::now();
    }
    {
      std::lock_guard lock(engine->state_lock);
      merge_catalogue(engine->state, *catalogue);
    }
    sync_installed_names(*engine);
  }

  const auto targets = engine->read_state(pointer_targets);
  std::optional<std::string> first_error;
  for (const auto& target : targets) {
    if (engine->runtime.stopping()) break;
    refresh_pointer(*engine, *rc, target, force, first_error);
  }
  return first_error;
}

}  // namespace playvane::engine
