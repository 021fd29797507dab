// The snapshot: the whole visible state as one JSON document, sent to the page as the `snapshot`
// event whenever the engine state changes, and the reply of get_snapshot.
//
// Threading: build_snapshot holds the state lock only while copying; serialising and emitting
// happen unlocked. snapshot_emitter is the only waiter on Engine::changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
  std::optional<std::string> notice;
};

struct Snapshot {
  std::vector<GameSnapshot> games;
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
};

// The game's status: the job's phase, "error", "not_installed", "staged", "up_to_date" or
// "update_available", the first that applies.
std::string game_status(const GameEntry& game);
GameSnapshot snapshot_game(const GameEntry& game);
// Copies out of an already-locked state (the caller holds the state lock).
Snapshot snapshot_of(const EngineState& state);
// Takes the state lock once, copies, releases.
Snapshot build_snapshot(const Engine& engine);
// Compact JSON, keys in the snapshot's order, absent values as null.
std::string serialize_snapshot(const Snapshot& snapshot);

// Forever: wait for `changed`, build, serialise and emit one `snapshot`, pause. Ends only when
// the engine's runtime stops.
void snapshot_emitter(std::shared_ptr<Engine> engine);

}  // namespace playvane::engine
