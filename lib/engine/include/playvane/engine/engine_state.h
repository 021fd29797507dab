// The records of the engine's state: the game table (game_table.h, its entries in game_entry.h),
// the library statuses, and the small records the page sees (`UserMessage`, `Account`,
// `PendingSignIn`, `PublishState`, `LauncherUpdateState`).
//
// Threading: all of `EngineState` lives under the engine's state lock (Engine::state_lock). Code
// copies what it needs under the lock, works unlocked, and writes results back under the lock,
// finding the game again by slug. Every change ends the same way: release the lock, then notify
// Engine::changed (see Engine::notify_changed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/client/progress.h"
#include "playvane/client/records.h"
#include "playvane/engine/game_table.h"
#include "playvane/engine/settings.h"

namespace playvane::engine {

struct LibraryStatus {
  std::string path;  // exactly as the settings list it
  bool is_default = false;
  bool available = false;
  std::optional<std::uint64_t> free_bytes;
  std::uint64_t games = 0;
  // False while a look at its drive has had no answer for EngineOptions::drive_answer_bound, and
  // true again as soon as one comes back (drive_waits.h): a slow drive that answers, and work there
  // that runs long, never show it as not answering.
  bool answering = true;
  // A read of its drive is out and has not come in: the games it shows are the ones remembered
  // from an earlier read (remembered_games.h).
  bool reading = false;
};

// A command or job that waits for a library's drive, shown so the player can end the wait.
struct DriveWait {
  std::uint64_t id = 0;
  std::string library;
  std::optional<std::string> slug;  // the game it is for, if any
  std::string command;              // "install", "set_channel", "play", "update", "repair", ...
  client::CancelFlag cancel;
};

struct UserMessage {
  std::uint64_t id = 0;
  std::string text;
};

struct Account {
  std::string email;
  std::string name;
};

struct PendingSignIn {
  std::string code;
  std::string url;
};

struct PublishState {
  std::string game;
  std::string version;
  std::string channel;
  std::string phase;  // "scanning", "uploading", "committing", "done", "failed"
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unique_chunks = 0;
  std::uint64_t to_upload = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t uploaded_bytes = 0;
  double seconds = 0.0;
  std::optional<std::string> error;
};

struct LauncherUpdateState {
  // "" at start, then "disabled", "checking", "up_to_date", "downloading", "ready" or "failed".
  std::string phase;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t done_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
  std::optional<std::uint64_t> checked_ms;
};

struct EngineState {
  std::optional<std::uint64_t> last_checked_ms;
  LauncherUpdateState launcher_update;
  Settings settings;
  GameTable games;  // game order (sort_games_by_name)
  std::vector<LibraryStatus> libraries;
  std::optional<std::string> server_error;
  std::optional<Account> account;
  std::optional<PendingSignIn> sign_in;
  std::optional<UserMessage> message;
  std::optional<PublishState> publish;
  bool checking = false;
  // Restart commands past their checks: while any is, no uninstall starts, as the restart would
  // end the process half-way through the deletion. Each restart counts itself in and, when its
  // install fails, out again: commands run on threads of their own, and one restart failing must
  // not let an uninstall in under another that goes on.
  std::uint32_t restarts_under_way = 0;
  // How many uninstalls have ended: the library scan tells by it whether what it read from disk
  // may have been deleted before it merges.
  std::uint64_t uninstalls_done = 0;
  // The games whose killed uninstall the scan is finishing (library_scan.h), listed in the table
  // or not: one the catalogue lists meanwhile joins the table claimed (GameClaim::Uninstall).
  std::set<std::string> uninstalls_finishing;
  // Commands and jobs waiting for a library's drive, oldest first; ids count up from 1.
  std::vector<DriveWait> drive_waits;
  std::uint64_t last_drive_wait_id = 0;
  // The number of the last claim taken (GameEntry::claim_id).
  std::uint64_t last_claim_id = 0;
  // The libraries whose read has come in since the launcher started: from then on the table knows
  // their games, and what is remembered of them (remembered_games.h) is no longer shown.
  std::set<std::string> libraries_read;
};

// The new text replaces the message and takes the previous id plus 1 (1 when there was none).
// The caller holds the state lock and notifies `changed` after releasing it.
void set_message(EngineState& state, std::string text);

// Game order: names compared by their full Unicode lower-case mapping, bytewise on UTF-8, the
// shorter first on a tie of the common part; stable.
// The places of `games` in game order: stable, by lower-cased name.
std::vector<std::size_t> name_order(const std::vector<GameEntry>& games);
void sort_games_by_name(std::vector<GameEntry>& games);
void sort_games_by_name(GameTable& games);
// Lower-cases `text` by the full Unicode mapping (final sigma at the end of a word).
std::string unicode_lower(std::string_view text);

// The first entry with this slug (bytewise), or null; the non-const form marks it changed.
GameEntry* find_game(EngineState& state, std::string_view slug);
const GameEntry* find_game(const EngineState& state, std::string_view slug);

// Milliseconds since the Unix epoch from the system clock (0 before the epoch).
std::uint64_t now_unix_ms();

}  // namespace playvane::engine
