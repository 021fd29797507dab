// What every game job starts from (the client, the game's name and branch, the library and its
// folders), and the pieces the install, update and repair bodies share.
//
// Threading: called on the job's task; the state lock is taken only to copy.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/game_lock.h"
#include "playvane/client/progress.h"
#include "playvane/client/remote_client.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/engine_state.h"
#include "playvane/engine/game_jobs.h"

namespace playvane::engine {

struct JobStart {
  std::shared_ptr<client::RemoteClient> client;
  std::string name;
  std::string channel;
  LibraryRef library;
  client::GameDirs dirs;
  bool download_again = false;  // the job's JobOptions::download_again
};

// The client current now, copies of the game's name and branch, its installed library (for an
// install else its install target, else the default library, whose failure is an Io error carrying
// its text) and the game's folders there. An update or repair of a game with no installed library
// fails with "Not installed". A slug that is not a valid folder name is refused by game_dirs. An
// install into a library whose games folder is away while it records other games installed is
// refused (client::check_library_games_there) before the game is claimed there: asked here, on
// the job's own thread.
Result<JobStart, client::ClientError> start_job(Engine& engine, const std::string& slug, JobKind kind);

// Takes the game lock for a job's work on its folders, then finishes an apply that was begun and
// never ended (apply_record.h), so that manifest.json describes the folder before anything is
// planned from it. "Not installed" (before the lock and again under it) once install.json no
// longer names the game: another launcher uninstalled it since this one's table was made.
Result<client::GameLock, client::ClientError> lock_for_job(Engine& engine, const client::GameDirs& dirs);

// The repair body, after the common start; its outcome is the notice.
Result<JobOutcome, client::ClientError> run_repair_job(const std::shared_ptr<Engine>& engine, const std::string& slug,
                                           const JobStart& start, const client::CancelFlag& cancel);

// Runs a file-heavy step on the runtime's pool for blocking work. A step that ends abnormally (or
// is dropped because the runtime stops) becomes an Io error carrying the description. T is void
// for a step that gives a Status.
template <class T, class F>
Result<T, client::ClientError> on_blocking_pool(Engine& engine, F&& step) {
  try {
    return engine.runtime.blocking(std::forward<F>(step));
  } catch (const std::exception& e) {
    return fail(client::ClientError::io_failure(e.what()));
  }
}

}  // namespace playvane::engine
