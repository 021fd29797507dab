// Bringing the launcher's view up to date: the library folders, then the service (catalogue,
// names, branch pointers and download sizes), then the automatic updates the new view calls for.
//
// Threading: everything here runs on runtime tasks and blocks its caller until done. Locks are
// taken one at a time and only to copy lists out or write results back; no lock is held across
// a request, a file access, the library scan or a job's start. Each library's games are checked
// on a thread of their own, and the games installed nowhere on another: a library's drive is only
// ever asked through run_on_library_drive (library_drive_work.h), so a drive that is slow to answer, or
// never answers, holds up only its own games (one that gives no answer for at most
// EngineOptions::refresh_drive_wait), and the others' checks and automatic jobs not at all. Nothing keeps two refreshes apart:
// each works from its own copies, `checking` goes false when the first of them ends, and
// `last_checked_ms` and `server_error` keep the values of the one that ends last.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "playvane/client/records.h"
#include "playvane/engine/engine.h"

namespace playvane::engine {

// A signed-in refresh renews the access grant whenever it has less than this left.
inline constexpr std::chrono::seconds kGrantRenewMargin{180};
// Without force or a grant to renew, the catalogue is fetched at most this often.
inline constexpr std::chrono::seconds kCatalogueMaxAge{600};

inline constexpr std::string_view kSignedOutByServiceText =
    "You were signed out. Sign in again to see your private games.";

// One refresh, awaited to its end: the library scan, the service, then the automatic jobs.
// `force` runs the catalogue step whatever its age and fetches every branch pointer straight from
// the service. A first install cut short is resumed only while no other launcher holds the game.
void run_refresh(const std::shared_ptr<Engine>& engine, bool force);

// The background task, started by new_engine: a forced refresh at once (it scans the libraries
// again, so what changed on disk since the engine was built is seen), then one after each jittered wait (the check
// interval x (0.75 + 0.5 r), four times as long while the window is not focused) or as soon as
// `refresh_requested` is signalled. Ends only when the runtime stops.
void refresh_loop(std::shared_ptr<Engine> engine);

// The service half of a refresh: none when every request that counts succeeded, else the page
// text of the first failure. Once the games of one library (or those installed nowhere) are
// checked, `checked` is called with their slugs, on that library's thread. Only run_refresh calls it.
std::optional<std::string> refresh_remote(const std::shared_ptr<Engine>& engine, bool force,
                                          const std::function<void(const std::vector<std::string>&)>& checked);

// The catalogue merged into the game table (caller holds the state lock): entries added or
// updated in catalogue order, branch selection of games without an installed place fixed up,
// games gone from the catalogue dropped unless installed or busy (those keep no branches), then
// sorted by name.
void merge_catalogue(EngineState& state, const std::vector<client::GameInfo>& catalogue);

// Writes the catalogue name into install.json of every game installed in `library` whose file
// follows the selected branch and lacks that name, on the library's drive's thread. Failures, and
// a drive that does not answer, are ignored: a later refresh writes them.
void sync_installed_names(Engine& engine, const std::string& library);

}  // namespace playvane::engine
