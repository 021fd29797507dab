// One game of the engine's table (`GameEntry`) and the records it holds: its library, its job and
// its download plan. The table that holds the entries is game_table.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "playvane/client/progress.h"
#include "playvane/client/records.h"

namespace playvane::engine {

struct RunningGame;  // a started game and its watcher's handle (running_game.h)

// A library root and the id of its library.json.
struct LibraryRef {
  std::filesystem::path path;
  std::string id;

  friend bool operator==(const LibraryRef&, const LibraryRef&) = default;
};

enum class JobKind { Install = 0, Update = 1, Repair = 2 };
std::string_view job_kind_text(JobKind kind);  // "install", "update", "repair"

// The one job a game may run at a time.
struct Job {
  JobKind kind = JobKind::Install;
  std::string phase = "preparing";  // "preparing", "downloading", "building", "verifying", "applying"
  client::CancelFlag cancel;        // shared; raised by the cancel command
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  double rate = 0.0;  // smoothed bytes per second; 0 until measured
  std::chrono::steady_clock::time_point sample_time{};
  std::uint64_t sample_bytes = 0;
  // A repair the player asked for to get back a game whose folder isn't there: it rebuilds the
  // folder in the library instead of refusing (JobOptions::download_again).
  bool download_again = false;
};

// Work on a game other than its job that must not overlap an uninstall. Taken and checked under
// the state lock, in the same holding as the checks that allow it, and given back when the work
// ends: an uninstall never deletes folders that such work writes or a game that is starting, and
// such work never starts on a game being deleted.
enum class GameClaim {
  None,
  Uninstall,  // the game's folders are being deleted: no job, play, branch switch or apply
  Play,       // from Play's checks until the started game is stored as running or the start failed
  Apply,      // a staged update is applied after the game ended: no job, branch switch or play
};

// The download size of one version.
struct DownloadPlan {
  std::string version;
  std::uint64_t download_bytes = 0;
};

struct GameEntry {
  std::optional<std::uint64_t> closing_since;  // ms since the epoch
  std::string slug;
  std::string name;
  std::string channel;
  std::string visibility;  // empty when unknown
  std::optional<LibraryRef> installed;
  std::optional<LibraryRef> install_target;
  std::optional<std::string> installed_version;
  std::optional<std::string> launch;
  std::optional<client::ChannelPointer> latest;
  std::optional<DownloadPlan> plan;
  std::optional<std::string> staged_version;
  std::optional<std::string> error;
  // `error` says the game's folder isn't there (client::ClientError::NotThere, from Play or a job):
  // its drive is away, or the player deleted it. The page offers to download it again beside the
  // error. Cleared with `error`.
  bool folder_missing = false;
  std::optional<std::string> notice;
  // Shown installed from what the launcher remembers of its library (remembered_games.h): the
  // library's drive has not answered since the launcher started. The read, when it comes, replaces
  // the entry's installed fields.
  bool remembered = false;
  std::optional<Job> job;
  // Who besides a job is working on the game's folders or starting it (GameClaim).
  GameClaim claim = GameClaim::None;
  // Which claim it is (EngineState::last_claim_id), 0 for one taken without a number: the work that
  // took it gives back only its own, never a later one of a game let go of meanwhile.
  std::uint64_t claim_id = 0;
  std::map<std::string, client::ChannelInfo> channels;
  std::uint64_t installed_size = 0;
  std::shared_ptr<RunningGame> running;
};

// The library a job of `kind` on `game` writes into: the installed one, or for a first install
// the one chosen for it (install_target). None for an update or repair of a game that is not
// installed, and for an install that takes the default library when it starts.
inline std::optional<LibraryRef> job_library(const GameEntry& game, JobKind kind) {
  if (kind != JobKind::Install || game.installed) return game.installed;
  return game.install_target;
}

// An uninstall or an apply after exit holds the game's folders: no job or branch switch starts.
inline bool folders_claimed(const GameEntry& game) {
  return game.claim == GameClaim::Uninstall || game.claim == GameClaim::Apply;
}

}  // namespace playvane::engine
