/*
 * Turns the engine state into the snapshot sent to the page, reusing work from earlier builds.
 * Each game becomes a record holding its GameSnapshot and the JSON text written from it.
 * build_snapshot holds the cache lock while draft_snapshot runs inside the state read. That draft
 * copies only games whose revision isn't at the same place in the last build, and notes games that
 * merely moved. finish_snapshot then fills in the unchanged and moved records from the cache
 * outside the state lock, and leaves the cache describing this build for the next one.
 */
#include "playvane/engine/snapshot.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "playvane/core/text.h"
#include "playvane/engine/engine.h"

namespace playvane::engine {

namespace {

std::string path_text(const std::filesystem::path& p) { return core::lossy_utf8(p.native()); }

// A game that isn't installed is never locked. An installed one is locked when its current channel
// is missing from its channel list, or is present but not playable.
bool is_locked(const GameEntry& g) {
  if (!g.installed) return false;
  auto it = g.channels.find(g.channel);
  return it == g.channels.end() || !it->second.playable;
}

// The first matching case wins: a job's phase, then error, not installed, staged, then a version
// comparison. A missing latest or installed version counts as up to date. For example, installed
// 1.2 with latest 1.3 gives update_available.
std::string_view status_text(const GameEntry& g) {
  if (g.job) return g.job->phase;
  if (g.error) return "error";
  if (!g.installed) return "not_installed";
  if (g.staged_version) return "staged";
  if (!g.latest || !g.installed_version) return "up_to_date";
  if (g.latest->version == *g.installed_version) return "up_to_date";
  return "update_available";
}

// An empty visibility is reported as public.
std::string_view visibility_text(const GameEntry& g) {
  return g.visibility.empty() ? std::string_view("public") : std::string_view(g.visibility);
}

bool can_play(const GameEntry& g) { return g.installed && g.launch && g.installed_version; }

GameRecordPtr record_of(GameSnapshot game) {
  auto record = std::make_shared<GameRecord>();
  // The JSON is written from the snapshot before the snapshot is moved into the record, so both
  // always describe the same game.
  record->json = serialize_game_snapshot(game);
  record->game = std::move(game);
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
    // The install folder is the library path plus games/<slug>. Both paths pass through
    // lossy_utf8, so names that aren't valid UTF-8 can still be written as JSON text.
    s.install_dir = path_text(g.installed->path / "games" / g.slug);
    s.library = path_text(g.installed->path);
  }
  s.installed_size = g.installed_size;
  // latest_size falls back to 0 when no latest release is known, while download_bytes stays unset
  // when there is no plan.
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
  // These two flags are reported only alongside an error and an installed library respectively, so
  // a leftover flag on the entry never reaches the page on its own.
  s.folder_missing = g.folder_missing && g.error.has_value();
  s.notice = g.notice;
  s.remembered = g.remembered && g.installed.has_value();
  return s;
}

GameRecordPtr make_game_record(const GameEntry& g) { return record_of(snapshot_game(g)); }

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
  s.drive_waits = state.drive_waits;
}

}  // namespace

// Builds every game record afresh, touching no cache; build_snapshot is the path that reuses
// earlier records.
Snapshot snapshot_of(const EngineState& state) {
  Snapshot s;
  s.games.reserve(state.games.size());
  for (const auto& g : state.games) s.games.push_back(make_game_record(g));
  copy_records(s, state);
  return s;
}

// Only copies, since it runs under the state read. A revision at the same index as last time is
// left for finish_snapshot. A revision known at another index is noted as moved (new index, old
// index). Anything else is snapshotted now.
SnapshotDraft draft_snapshot(const EngineState& state, const BuiltGames& last) {
  SnapshotDraft d;
  const std::vector<std::uint64_t>& revisions = state.games.revisions();
  d.revisions = revisions;
  // The last build's places by revision, made only when a game moved (one was added, removed or
  // the order changed), since an unchanged game is otherwise found at the same place.
  std::unordered_map<std::uint64_t, std::size_t> last_places;
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    const std::uint64_t revision = revisions[i];
    if (i < last.revisions.size() && last.revisions[i] == revision) continue;
    // Revisions only rise: one above the last build's newest was given after that build.
    if (revision <= last.newest) {
      // Filled lazily, at most once per draft, and only when some game is out of place.
      if (last_places.empty()) {
        last_places.reserve(last.revisions.size());
        for (std::size_t k = 0; k < last.revisions.size(); ++k) last_places.emplace(last.revisions[k], k);
      }
      if (const auto it = last_places.find(revision); it != last_places.end()) {
        d.moved.emplace_back(i, it->second);
        continue;
      }
    }
    // The revision is absent from the last build, either because the game is new or because it
    // changed since, so it gets a fresh snapshot.
    d.changed.emplace_back(i, snapshot_game(state.games[i]));
  }
  copy_records(d.snapshot, state);
  return d;
}

Snapshot finish_snapshot(SnapshotDraft draft, BuiltGames& last) {
  std::vector<GameRecordPtr>& games = draft.snapshot.games;
  const std::vector<std::uint64_t>& revisions = draft.revisions;
  games.resize(revisions.size());
  // The moved records are copied before the ones at their own place are moved out of `last`.
  for (const auto& [index, from] : draft.moved) games[index] = last.records[from];
  const std::size_t common = std::min(revisions.size(), last.revisions.size());
  for (std::size_t i = 0; i < common; ++i) {
    // An unchanged game at the same index takes its cached record. Nothing is lost from the cache,
    // because the whole list is copied back into last.records below.
    if (revisions[i] == last.revisions[i]) games[i] = std::move(last.records[i]);
  }
  for (auto& [index, game] : draft.changed) games[index] = record_of(std::move(game));
  // The cache now shares these record pointers with the snapshot, ready for the next draft to
  // compare against.
  last.records = games;
  // With no games, newest resets to 0.
  last.newest = revisions.empty() ? 0 : *std::max_element(revisions.begin(), revisions.end());
  last.revisions = std::move(draft.revisions);
  return std::move(draft.snapshot);
}

Snapshot build_snapshot(const Engine& engine) {
  SnapshotCache& cache = engine.snapshot_cache;
  // The cache lock spans both draft and finish, so two builders can't interleave against the same
  // BuiltGames. The state lock is held only while drafting.
  std::lock_guard cache_lock(cache.lock);
  SnapshotDraft draft =
      engine.read_state([&](const EngineState& state) { return draft_snapshot(state, cache.games); });
  Snapshot s = finish_snapshot(std::move(draft), cache.games);
  // The version is the launcher's own, so it is set here rather than copied from the state.
  s.version = launcher_version();
  return s;
}

}  // namespace playvane::engine
