// The service half of a refresh: the catalogue step when due, the name sync, then the pointer
// step with manifests and download sizes.
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "playvane/client/game_dirs.h"
#include "playvane/client/remote_client.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_drive_work.h"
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

// The games of one library, or (library empty) those installed nowhere: the targets of the pointer
// step among them, in the table's order.
struct LibraryPart {
  std::string library;
  std::vector<std::string> slugs;
  std::vector<PointerTarget> targets;
};

std::vector<LibraryPart> library_parts(const EngineState& s) {
  std::vector<LibraryPart> out;
  std::map<std::string, std::size_t> at;
  for (const auto& g : s.games) {
    const std::string library = g.installed ? g.installed->path.string() : std::string();
    auto [it, added] = at.emplace(library, out.size());
    if (added) out.push_back({library, {}, {}});
    LibraryPart& part = out[it->second];
    part.slugs.push_back(g.slug);
    if (g.job) continue;
    const auto channel = g.channels.find(g.channel);
    if (channel == g.channels.end() || !channel->second.playable) continue;
    PointerTarget t{g.slug, g.channel, std::nullopt, library};
    if (g.installed) {
      if (auto dirs = client::game_dirs(g.installed->path, g.slug)) t.dirs = std::move(dirs).value();
    }
    part.targets.push_back(std::move(t));
  }
  return out;
}

// Runs `each(i)` for every i below `count`, each on a thread of its own but the first, which runs
// on the caller's, and waits for them all. One that gets no thread runs on the caller's too.
void side_by_side(std::size_t count, const std::function<void(std::size_t)>& each) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> here;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&each, i] { each(i); });
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  if (count > 0) each(0);
  for (const std::size_t i : here) each(i);
  for (auto& t : threads) t.join();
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
    // A plan made from what the game had installed when the step began: a library's late answer
    // that gave it another install meanwhile has asked for a refresh, which plans it from that.
    const std::string library_now = g->installed ? g->installed->path.string() : std::string();
    if (plan && library_now == target.library && g->installed_version == seen.installed_version) {
      g->plan = std::move(plan);
    }
  });
}

}  // namespace

std::optional<std::string> refresh_remote(const std::shared_ptr<Engine>& engine, bool force,
                                          const std::function<void(const std::vector<std::string>&)>& checked) {
  const auto rc = current_client(*engine);
  std::optional<std::string> token;
  {
    std::lock_guard lock(engine->session_lock);
    if (engine->session) token = engine->session->token;
  }

  bool names_due = false;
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
    names_due = true;
  }

  // Each library's games side by side: a drive slow to answer, or silent, holds up its own games'
  // names, plans and automatic jobs, and no other's.
  const auto parts = engine->read_state(library_parts);
  std::vector<std::optional<std::string>> errors(parts.size());
  side_by_side(parts.size(), [&](std::size_t i) {
    const LibraryPart& part = parts[i];
    if (names_due && !part.library.empty()) sync_installed_names(*engine, part.library);
    for (const auto& target : part.targets) {
      if (engine->runtime.stopping()) break;
      refresh_pointer(*engine, *rc, target, force, errors[i]);
    }
    checked(part.slugs);
  });
  for (auto& error : errors) {
    if (error) return std::move(error);
  }
  return std::nullopt;
}

}  // namespace playvane::engine
