// A command's or job's wait for a library's drive, shown to the player: past a moment it joins the
// snapshot's `drive_waits` (EngineState::drive_waits), where the page offers Cancel, and leaves it
// when the wait ends. A slow drive is waited for, never refused: only the player ends the wait.
//
// Threading: blocks the calling task (never the window's thread) until the work ran or the wait
// was cancelled; the state lock is taken only to add and remove the shown wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "playvane/client/progress.h"
#include "playvane/engine/command_turns.h"
#include "playvane/engine/drive_waits.h"

namespace playvane::engine {

class Engine;

// The answer of a command whose wait the player cancelled.
inline constexpr std::string_view kCancelledText = "Cancelled.";

// The answer of a command cancelled once its change had begun on the drive, which then did not end
// within kLateCancelWait: the change goes on.
inline constexpr std::string_view kTooLateToCancelText =
    "Too late to cancel: the drive answered, and the change is being made.";

// How long a command cancelled just after its change began waits for the change's own answer. The
// change begins only once the drive has answered, so it ends within this but on a drive that stops
// again mid-way, and the player is never kept past it.
inline constexpr std::chrono::milliseconds kLateCancelWait{1000};

// Where a command's work on a drive goes from looking to changing, judged against the player's
// Cancel under one lock: the work calls begin() once its drive has answered and just before its
// first change, and changes nothing when it is false; the command calls cancel() when the player
// ends its wait, and answers "Cancelled." only when that is true. So a "Cancelled." is never
// followed by the change, however late the drive answers, and a change begun is never answered
// "Cancelled.".
//
// Threading: any thread; the lock guards only the one state.
class DriveChange {
 public:
  // The work's: true when the change may go on (and the player's Cancel comes too late).
  bool begin();
  // The command's: true when the work will change nothing.
  bool cancel();

 private:
  enum class Stage { Open, Begun, Cancelled };
  std::mutex lock_;
  Stage stage_ = Stage::Open;
};

// Runs `work` on the drive of the library at `library` (drive_waits.h), waiting for it however long
// it takes. True once it ran; false when `cancel` was raised first (the work then still ends
// whenever the drive answers, and must own what it uses).
bool wait_for_drive_shown(Engine& engine, const std::string& library, std::string command,
                          std::optional<std::string> slug, std::function<void()> work,
                          client::CancelFlag cancel = {});

// As wait_for_drive_shown, for work that reaches a drive of its own under `key` (a game's folder,
// wherever a link or a mount leads it), shown under the library at `library`: the library's own
// drive is not what it waits on.
bool wait_for_work_shown(Engine& engine, const std::string& key, const std::string& library, std::string command,
                         std::optional<std::string> slug, std::function<void()> work, client::CancelFlag cancel);

// A look at the drive of the library at `library` that gives up on a drive that does not answer:
// runs `work` there as wait_for_drive_shown does, shown and ended by Cancel alike, but only while
// the drive answers. Silent once a call there, ours or the work out before it, has had no answer
// for `silence`; Ended once `work` ran; Cancelled when `cancel` was raised first. For letting go of
// a drive that may never come back, which must not wait on it for good.
DriveWaits::Waited look_at_drive_shown(Engine& engine, const std::string& library, std::string command,
                                       std::optional<std::string> slug, std::function<void()> work,
                                       DriveWaits::Clock::duration silence, client::CancelFlag cancel = {});

// For Play and a game's job: waits, shown as above, until the game is no longer shown from memory
// (GameEntry::remembered), that is until its library's read is in and merged. True at once for a
// game read from its drive; false when `cancel` was raised first.
bool wait_until_read_in(Engine& engine, const std::string& slug, std::string command, client::CancelFlag cancel);

// For a command waiting for its turn (command_turns.h) behind one that may wait for a drive: waits,
// shown as above past kShowDriveWaitAfter under the library it waits on, until the turn is its own
// (true) or `cancel` was raised (false; the place is still held).
bool wait_for_turn_shown(Engine& engine, const CommandTurns::Ticket& turn, std::string command,
                         std::optional<std::string> slug, client::CancelFlag cancel);

// Waits, shown as above past kShowDriveWaitAfter, while `still` holds (other work under way in the
// library, such as an uninstall waiting for its drive): true once it no longer does, false when
// `cancel` was raised first.
bool wait_while_shown(Engine& engine, const std::string& library, std::string command,
                      std::optional<std::string> slug, const std::function<bool()>& still, client::CancelFlag cancel);

// Ends the shown wait with this id; false when there is none.
bool cancel_drive_wait(Engine& engine, std::uint64_t id);

}  // namespace playvane::engine
