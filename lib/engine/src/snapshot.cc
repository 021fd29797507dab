#include "playvane/engine/snapshot.h"

#include "playvane/core/text.h"
#include "playvane/engine/engine.h"

namespace playvane::engine {

namespace {

std::string path_text(const std::filesystem::path& p) { return core::lossy_utf8(p.native()); }

bool is_locked(const GameEntry& g) {
  if (!g.installed) return false;
  auto it = g.channels.find(g.channel);
  return it == g.channels.end() || !it->second.playable;
}

}  // namespace

std::string game_status(const GameEntry& g) {
  if (g.job) return g.job->phase;
  if (g.error) return "error";
  if (!g.installed) return "not_installed";
  if (g.staged_version) return "staged";
  if (!g.latest || !g.installed_version) return "up_to_date";
  if (g.latest->version == *g.installed_version) return "up_to_date";
  return "update_available";
}

GameSnapshot snapshot_game(const GameEntry& g) {
  GameSnapshot s;
  s.slug = g.slug;
  s.name = g.name;
  s.channel = g.channel;
  s.channels.reserve(g.channels.size());
  for (const auto& [name, info] : g.channels) {
    s.channels.push_back(ChannelSnapshot{name, info.playable, info.can_join, info.access});
  }
  s.visibility = g.visibility.empty() ? "public" : g.visibility;
  s.locked = is_locked(g);
  s.status = game_status(g);
  s.installed_version = g.installed_version;
  if (g.latest) s.latest_version = g.latest->version;
  s.staged_version = g.staged_version;
  if (g.installed) {
    s.install_dir = path_text(g.installed->path / "games" / g.slug);
    s.library = path_text(g.installed->path);
  }
  s.installed_size = g.installed_size;
  s.latest_size = g.latest ? g.latest->total_size : 0;
  if (g.plan) s.download_bytes = g.plan->download_bytes;
  s.can_play = g.installed && g.launch && g.installed_version;
  s.running = g.running != nullptr;
  s.closing_since = g.closing_since;
  if (g.job) {
    s.progress = JobProgress{std::string(job_kind_text(g.job->kind)), g.job->phase,
                             g.job->done_bytes, g.job->total_bytes, g.job->rate};
  }
  s.error = g.error;
  s.notice = g.notice;
  return s;
}

Snapshot snapshot_of(const EngineState& state) {
  Snapshot s;
  s.games.reserve(state.games.size());
  for (const auto& g : state.games) s.games.push_back(snapshot_game(g));
  s.last_checked_ms = state.last_checked_ms;
  s.checking = state.checking;
  s.server_error = state.server_error;
  s.settings = state.settings;
  s.account = state.account;
  s.sign_in = state.sign_in;
  s.message = state.message;
  s.publish = state.publish;
  s.launcher_update = state.launcher_update;
  s.libraries = state.libraries;
  return s;
}

Snapshot build_snapshot(const Engine& engine) {
  Snapshot s = engine.read_state([](const EngineState& state) { return snapshot_of(state); });
  s.version = launcher_version();
  return s;
}

}  // namespace playvane::engine
