// The snapshot: the whole visible state as one JSON document, sent to the page as the `snapshot`
// event whenever the engine state changes, and the reply of get_snapshot.
//
// A game's part of the document is kept as an immutable record with its JSON text, shared by
// every snapshot until that game changes. The game table gives every entry a revision that moves
// whenever the entry may have changed (game_table.h), and the last build keeps the revision each
// of its records was made from: a build reads one number per game, copies only the games whose
// revision is new and writes their text after the lock is released. A snapshot of an unchanged
// library costs a pointer per game.
//
// Threading: build_snapshot holds the state lock only while reading the revisions and copying the
// changed games; writing their text, serialising and emitting happen unlocked. Records are never
// changed once made, so snapshots share them across threads freely. snapshot_emitter is the only
// waiter on Engine::changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "playvane/engine/engine_state.h"

namespace playvane::engine {

class Engine;

struct ChannelSnapshot {
  std::string name;
  bool playable = true;
  bool can_join = false;
  std::string access;
};

struct JobProgress {
  std::string kind;
  std::string phase;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  double rate = 0.0;
};

struct GameSnapshot {
  std::string slug;
  std::string name;
  std::string channel;
  std::vector<ChannelSnapshot> channels;
  std::string visibility;
  bool locked = false;
  std::string status;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> staged_version;
  std::optional<std::string> install_dir;
  std::optional<std::string> library;
  std::uint64_t installed_size = 0;
  std::uint64_t latest_size = 0;
  std::optional<std::uint64_t> download_bytes;
  bool can_play = false;
  bool running = false;
  std::optional<std::uint64_t> closing_since;
  std::optional<JobProgress> progress;
  std::optional<std::string> error;
  bool folder_missing = false;  // `error` says the game's folder isn't there (GameEntry::folder_missing)
  std::optional<std::string> notice;
  bool remembered = false;  // GameEntry::remembered
};

// One game as the page sees it and its JSON text.
struct GameRecord {
  GameSnapshot game;
  std::string json;
};
using GameRecordPtr = std::shared_ptr<const GameRecord>;

struct Snapshot {
  std::vector<GameRecordPtr> games;
  std::optional<std::uint64_t> last_checked_ms;
  bool checking = false;
  std::optional<std::string> server_error;
  Settings settings;
  std::optional<Account> account;
  std::optional<PendingSignIn> sign_in;
  std::optional<UserMessage> message;
  std::optional<PublishState> publish;
  std::string version;
  LauncherUpdateState launcher_update;
  std::vector<LibraryStatus> libraries;
  std::vector<DriveWait> drive_waits;
};

// The game's status: the job's phase, "error", "not_installed", "staged", "up_to_date" or
// "update_available", the first that applies.
std::string game_status(const GameEntry& game);
GameSnapshot snapshot_game(const GameEntry& game);
// The record of a game: its snapshot and its JSON text.
GameRecordPtr make_game_record(const GameEntry& game);

// Copies out of an already-locked state (the caller holds the state lock); every record is new.
Snapshot snapshot_of(const EngineState& state);

// The games of the last build: its records and the revision of the entry each was made from.
struct BuiltGames {
  std::vector<GameRecordPtr> records;
  std::vector<std::uint64_t> revisions;
  std::uint64_t newest = 0;  // the highest of `revisions`; 0 when there are none
};

// What a build does under the state lock: the small records copied whole, the games' revisions,
// and a copy of each game whose revision the last build did not have.
struct SnapshotDraft {
  Snapshot snapshot;  // games: still empty
  std::vector<std::uint64_t> revisions;
  // (place, place in the last build) of a record the last build had at another place
  std::vector<std::pair<std::size_t, std::size_t>> moved;
  std::vector<std::pair<std::size_t, GameSnapshot>> changed;
};
SnapshotDraft draft_snapshot(const EngineState& state, const BuiltGames& last);
// Puts the games into the draft's snapshot, the last build's records where the revision is the
// same and new records for the changed games, and makes `last` this build's (no lock needed).
Snapshot finish_snapshot(SnapshotDraft draft, BuiltGames& last);

// The games of the last snapshot built for one engine, for the next build to reuse.
// Locking: `lock` is taken before the state lock and held for a whole build, so two builds (the
// emitter's and a get_snapshot) take turns and the records always come from the latest one.
struct SnapshotCache {
  std::mutex lock;
  BuiltGames games;
};

// Takes the state lock once, copies what changed since the last build, releases.
Snapshot build_snapshot(const Engine& engine);
// Compact JSON, keys in the snapshot's order, absent values as null.
std::string serialize_snapshot(const Snapshot& snapshot);
// One game object of the document, in the same form.
std::string serialize_game_snapshot(const GameSnapshot& game);

// Forever: wait for `changed`, build, serialise and emit one `snapshot`, pause. Ends only when
// the engine's runtime stops.
void snapshot_emitter(std::shared_ptr<Engine> engine);

}  // namespace playvane::engine
