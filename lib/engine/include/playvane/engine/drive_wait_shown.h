// A command's or job's wait for a library's drive, shown to the player: past a moment it joins the
// snapshot's `drive_waits` (EngineState::drive_waits), where the page offers Cancel, and leaves it
// when the wait ends. A slow drive is waited for, never refused: only the player ends the wait.
//
// Threading: blocks the calling task (never the window's thread) until the work ran or the wait
// was cancelled; the state lock is taken only to add and remove the shown wait.
#pragma once

#include <cstdint>
#include <functional>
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

// Runs `work` on the drive of the library at `library` (drive_waits.h), waiting for it however long
// it takes. True once it ran; false when `cancel` was raised first (the work then still ends
// whenever the drive answers, and must own what it uses).
bool wait_for_drive_shown(Engine& engine, const std::string& library, std::string command,
                          std::optional<std::string> slug, std::function<void()> work,
                          client::CancelFlag cancel = {});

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
