// Work on a library's drive, which may be slow or may not answer, run through its one owner
// (drive_waits.h, under the library's key): what the refresh and the commands read or write there.
//
// Threading: blocks the calling thread (never the window's) for as long as it waits; no lock of
// the engine is held meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "playvane/client/progress.h"
#include "playvane/engine/drive_waits.h"

namespace playvane::engine {

class Engine;

// Runs `work`, disk work in the library at `library` (its path as the settings list it), on a
// thread of its own and waits for it as long as the drive answers; false when the drive is shown as
// not answering, or a look at it has had no answer for EngineOptions::refresh_drive_wait (the work
// then ends whenever the drive answers, and must own what it uses). At most one such thread is out
// per library (drive_waits.h). For the refresh, which must not wait for good on one library.
bool run_on_library_drive(Engine& engine, const std::string& library, std::function<void()> work);

// The same for a command or job, which waits for the drive however long it takes, until `cancel`
// is raised: Ended or Cancelled. `library` is the key the work runs under: a library's path, or a
// game's folder that may lead to a drive of its own. `on_long_wait` runs once, on the caller's
// thread, when the wait has lasted kShowDriveWaitAfter: the caller then shows that it waits
// (drive_wait_shown.h).
DriveWaits::Waited wait_on_library_drive(Engine& engine, const std::string& library, std::function<void()> work,
                                         const client::CancelFlag* cancel,
                                         const std::function<void()>& on_long_wait = {});
inline constexpr std::chrono::milliseconds kShowDriveWaitAfter{200};

}  // namespace playvane::engine
