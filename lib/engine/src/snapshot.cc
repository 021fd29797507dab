#include "playvane/engine/snapshot.h"

#include <string_view>
#include <unordered_map>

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

std::string_view status_text(const GameEntry& g) {
  if (g.job) return g.job->phase;
  if (g.error) return "error";
  if (!g.installed) return "not_installed";
  if (g.staged_version) return "staged";
  if (!g.latest || !g.installed_version) return "up_to_date";
  if (g.latest->version == *g.installed_version) return "up_to_date";
  return "update_available";
}

std::string_view visibility_text(const GameEntry& g) {
  return g.visibility.empty() ? std::string_view("public") : std::string_view(g.visibility);
}

bool can_play(const GameEntry& g) { return g.installed && g.launch && g.installed_version; }

std::optional<std::filesystem::path::string_type> installed_root(const GameEntry& g) {
  if (!g.installed) return std::nullopt;
  return g.installed->path.native();
}

template <class T, class U>
bool same_optional(const std::optional<T>& shown, const U* source) {
  return shown.has_value() == (source != nullptr) && (!source || *shown == *source);
}

template <class T>
bool same_optional(const std::optional<T>& shown, const std::optional<T>& source) {
  return shown == source;
}

bool same_channels(const std::vector<ChannelSnapshot>& shown,
                   const std::map<std::string, client::ChannelInfo>& channels) {
  if (shown.size() != channels.size()) return false;
  auto it = shown.begin();
  for (const auto& [name, info] : channels) {
    if (it->name != name || it->playable != info.playable || it->can_join != info.can_join ||
        it->access != info.access) {
      return false;
    }
    ++it;
  }
  return true;
}

bool same_progress(const std::optional<JobProgress>& shown, const std::optional<Job>& job) {
  if (shown.has_value() != job.has_value()) return false;
  if (!job) return true;
  // Compared as written: a rate that is not a number never equals itself and is written again,
  // which costs one game's text and changes nothing on the page.
  return shown->kind == job_kind_text(job->kind) && shown->phase == job->phase &&
         shown->done_bytes == job->done_bytes && shown->total_bytes == job->total_bytes &&
         shown->rate == job->rate;
}

GameRecordPtr record_of(GameSnapshot game, std::optional<std::filesystem::path::string_type> root) {
  auto record = std::make_shared<GameRecord>();
  record->json = serialize_game_snapshot(game);
  record->game = std::move(game);
  record->installed_root = std::move(root);
  return record;
}

}  // namespace

std::string game_status(const GameEntry& g) { return std::string(status_text(g)); }

GameSnapshot snapshot_game(const GameEntry& g) {
  GameSnapshot s;
  s.slug = g.slug;
  s.name = g.name;
  s.channel = g.channel;
  s.channels.reserve(g.channels.size());
  for (const auto& [name, info] : g.channels) {
    s.channels.push_back(ChannelSnapshot{name, info.playable, info.can_join, info.access});
  }
  s.visibility = visibility_text(g);
  s.locked = is_locked(g);
  s.status = status_text(g);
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
  s.can_play = can_play(g);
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

GameRecordPtr make_game_record(const GameEntry& g) { return record_of(snapshot_game(g), installed_root(g)); }

bool record_shows(const GameRecord& record, const GameEntry& g) {
  const GameSnapshot& s = record.game;
  // The library root and the slug together decide install_dir and library.
  const bool same_root = g.installed ? record.installed_root && *record.installed_root == g.installed->path.native()
                                     : !record.installed_root;
  return same_root && s.slug == g.slug && s.name == g.name && s.channel == g.channel &&
         same_channels(s.channels, g.channels) && s.visibility == visibility_text(g) &&
         s.locked == is_locked(g) && s.status == status_text(g) &&
         same_optional(s.installed_version, g.installed_version) &&
         same_optional(s.latest_version, g.latest ? &g.latest->version : nullptr) &&
         same_optional(s.staged_version, g.staged_version) &&
         s.installed_size == g.installed_size &&
         s.latest_size == (g.latest ? g.latest->total_size : 0) &&
         same_optional(s.download_bytes, g.plan ? &g.plan->download_bytes : nullptr) &&
         s.can_play == can_play(g) && s.running == (g.running != nullptr) &&
         s.closing_since == g.closing_since && same_progress(s.progress, g.job) &&
         same_optional(s.error, g.error) && same_optional(s.notice, g.notice);
}

namespace {

// Everything but the games.
void copy_records(Snapshot& s, const EngineState& state) {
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
}

// The last build's records by slug, made only when the games moved (one was added, removed or
// renamed), since the records are otherwise found at the same place.
class LastRecords {
 public:
  explicit LastRecords(const std::vector<GameRecordPtr>& last) : last_(last) {}

  const GameRecordPtr* find(std::size_t index, const std::string& slug) {
    if (index < last_.size() && last_[index]->game.slug == slug) return &last_[index];
    if (by_slug_.empty() && !last_.empty()) {
      by_slug_.reserve(last_.size());
      for (const auto& r : last_) by_slug_.emplace(r->game.slug, &r);
    }
    auto it = by_slug_.find(slug);
    return it == by_slug_.end() ? nullptr : it->second;
  }

 private:
  const std::vector<GameRecordPtr>& last_;
  std::unordered_map<std::string_view, const GameRecordPtr*> by_slug_;
};

}  // namespace

Snapshot snapshot_of(const EngineState& state) {
  Snapshot s;
  s.games.reserve(state.games.size());
  for (const auto& g : state.games) s.games.push_back(make_game_record(g));
  copy_records(s, state);
  return s;
}

SnapshotDraft draft_snapshot(const EngineState& state, const std::vector<GameRecordPtr>& last) {
  SnapshotDraft d;
  d.snapshot.games.resize(state.games.size());
  LastRecords records(last);
  for (std::size_t i = 0; i < state.games.size(); ++i) {
    const GameEntry& g = state.games[i];
    const GameRecordPtr* found = records.find(i, g.slug);
    if (found && record_shows(**found, g)) {
      d.snapshot.games[i] = *found;
    } else {
      d.changed.emplace_back(i, snapshot_game(g));
      d.changed_roots.push_back(installed_root(g));
    }
  }
  copy_records(d.snapshot, state);
  return d;
}

Snapshot finish_snapshot(SnapshotDraft draft) {
  for (std::size_t k = 0; k < draft.changed.size(); ++k) {
    auto& [index, game] = draft.changed[k];
    draft.snapshot.games[index] = record_of(std::move(game), std::move(draft.changed_roots[k]));
  }
  return std::move(draft.snapshot);
}

Snapshot build_snapshot(const Engine& engine) {
  SnapshotCache& cache = engine.snapshot_cache;
  std::lock_guard cache_lock(cache.lock);
  SnapshotDraft draft =
      engine.read_state([&](const EngineState& state) { return draft_snapshot(state, cache.games); });
  Snapshot s = finish_snapshot(std::move(draft));
  s.version = launcher_version();
  cache.games = s.games;
  return s;
}

}  // namespace playvane::engine
