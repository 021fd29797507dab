// The launcher's own updates, as the engine runs them: a loop that checks the feed at start and
// every six hours, a check that downloads a newer launcher at once and keeps it in memory, and
// the install that the restart command asks for.
//
// The updater (updater/updater.h) does the network work, reads the feed, compares versions and
// verifies the signature; this file decides which feed, what the updater is given, how progress
// and outcome reach the page (EngineState::launcher_update) and which texts the user sees.
//
// Threading: the loop and the check block their own thread (the loop runs on the engine's
// runtime; the check_launcher_update command runs the check on a task of its own). Two checks at
// once are safe: the later one sees "checking" or "downloading" and returns. The state lock is
// held only for each change; the pending slot (Engine::pending_update_lock) is filled before the
// state shows "ready", so a page that sees "ready" can install.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/core/result.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/updater/feed.h"

namespace playvane::engine {

// A downloaded launcher update, verified against its signature, waiting to be installed.
struct PendingLauncherUpdate {
  updater::Update update;
  std::vector<std::uint8_t> bytes;
};

// With no feed address (PLAYVANE_LAUNCHER_UPDATE_URL blank) sets the phase "disabled" and ends;
// otherwise checks at once and then every EngineOptions::launcher_update_interval until the
// runtime stops. A check's failure shows only in the state.
void launcher_update_loop(std::shared_ptr<Engine> engine);

// One check: "checking", then "up_to_date", or "downloading" with the byte counters and then
// "ready" (the update in the pending slot, the message "Playvane {} is ready. Restart to
// update."), or "failed" with the failure text as `error`; `checked_ms` when it ends. Returns
// that failure text. Returns at once with no failure while a check or download runs or an update
// is ready; fails with "Updates aren't set up for this build." without touching the state when
// there is no feed address.
Status<std::string> check_for_launcher_update(Engine& engine);

// The install behind the restart command: refuses while a game has a job ("Wait for downloads
// to finish, or cancel them, before restarting."), an uninstall runs ("Wait for the uninstall to
// finish before restarting.") or a publish runs ("Wait for the build to
// finish publishing before restarting."), or without a downloaded update ("No update has been
// downloaded yet."); puts the update in place of the running program, through the system's
// package tool when it is a Debian package (updater/package_install.h) ("Couldn't install the
// update: {}" on failure, the update staying in its slot), then empties the slot and restarts
// through engine.app (which does not return). Holds the pending slot's lock while installing, so
// a download that ends meanwhile cannot replace the update being installed.
// From its checks until it fails, it counts in EngineState::restarts_under_way, which keeps new
// uninstalls out (kRestartingText).
Status<std::string> install_pending_launcher_update(Engine& engine);

// What an uninstall asked for while the launcher restarts to update answers.
inline constexpr std::string_view kRestartingText = "Playvane is restarting to install its update.";

}  // namespace playvane::engine
