// The one shared state of the running launcher, registered with the shell as `launcher` and held
// by shared reference by the background loops, every job and task, each running game's watcher
// and the commands.
//
// Locking (one lock at a time, never across network or disk work):
//  - state_lock guards `state` (all of EngineState). Use update_state() for a change: it locks,
//    runs the change, unlocks and notifies `changed`, in that order.
//  - client_lock: readers copy the shared RemoteClient and release at once (current_client);
//    only store_settings replaces it.
//  - session_lock, last_catalogue_lock, sign_in_cancel_lock, publish_cancel_lock and
//    pending_update_lock each guard their one value.
//  - settings_write_lock makes store_settings the one writer of the settings: it is held across
//    the write of settings.json (the data folder's, never a library's drive), so that changes land
//    in order, and is taken before any other lock.
//  - The writers of running.json take their file's turn (run_record_writers.h) before the state
//    lock, and hold it, not the state lock, across the file's write or delete.
//  - The nestings allowed: a writer of running.json holds state_lock and then a running game's
//    process-group lock; build_snapshot holds snapshot_cache.lock and then state_lock;
//    store_settings holds settings_write_lock and then, one at a time, the others above;
//    always in that order.
//  - `focused` is a relaxed atomic flag written by the window-event handler.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "playvane/client/progress.h"
#include "playvane/client/remote_client.h"
#include "playvane/core/result.h"
#include "playvane/engine/app_handle.h"
#include "playvane/engine/command_turns.h"
#include "playvane/engine/drive_waits.h"
#include "playvane/engine/drive_work.h"
#include "playvane/engine/engine_state.h"
#include "playvane/engine/remembered_games.h"
#include "playvane/engine/run_record_writers.h"
#include "playvane/engine/runtime.h"
#include "playvane/engine/settings.h"
#include "playvane/engine/snapshot.h"
#include "playvane/engine/updater/updater.h"

namespace playvane::engine {

struct PendingLauncherUpdate;  // a downloaded, verified launcher update (launcher_update.h)

// Seams for tests; the launcher uses the defaults.
struct EngineOptions {
  // The base of every RemoteClient the engine builds (the launcher version is filled in).
  client::ClientOptions client;
  // Start the snapshot emitter and the background loops. Tests that drive single steps turn
  // them off.
  bool start_tasks = true;
  // With start_tasks: also start the refresh loop (tests of the emitter alone turn it off).
  bool start_refresh_loop = true;
  // With start_tasks: also start the launcher-update loop (tests of other tasks turn it off, so
  // that no test asks the real update feed).
  bool start_launcher_update_loop = true;
  // The emitter's pause after each snapshot.
  std::chrono::milliseconds snapshot_pause{100};
  // The launcher updater's settings (time-outs, size bound, key, trusted certificates); each
  // check fills in the feed address, the running version and the user agent's version.
  updater::UpdaterOptions launcher_updater;
  // The launcher-update loop's wait between two checks: six hours.
  std::chrono::seconds launcher_update_interval{21600};
  // How often a running game's watcher tests its process group.
  std::chrono::milliseconds watch_interval{500};
  // The refresh loop's wait is the check interval (in seconds) times this factor, jittered.
  double refresh_interval_scale = 1.0;
  // Every time span of a device sign-in (poll interval, slow_down step, code lifetime) is
  // multiplied by this factor.
  double sign_in_time_scale = 1.0;
  // The refresh loop's jitter: a uniform draw from [0, 1). Empty: a generator of the engine's own.
  std::function<double()> random_unit;
  // Told of every job progress report once it is in the table (a copy of the game's Job, taken
  // under the state lock and handed over after it is released), so that a test can act at a
  // phase however short it is.
  std::function<void(const std::string& slug, const Job& job)> on_job_report;
  // Told once a game job's task has ended and let go of the game's lock, whether its end reached
  // the table or the job was let go of before (its library removed while its drive gave no
  // answer), so that a test can wait for work that nothing in the table shows any more.
  std::function<void(const std::string& slug, JobKind kind)> on_job_end;
  // Shown the state at the end of every update_state, with the state lock still held (keep it
  // short), so that a test sees each published state and none in between.
  std::function<void(const EngineState& state)> on_state_update;
  // Points where a test can hold an operation (the call returns when the test lets it go), so
  // that another operation runs at exactly that point. `slug` is empty for the scan.
  enum class HoldPoint {
    ScanMerge,            // the library scan has read the libraries and not yet merged what it found
    GameStart,            // Play has made its checks and not yet started the game
    RecordAfterExit,      // a game's watcher has seen it end and cleared it in the table (and
                          // claimed it for the apply, with an update staged); running.json is next
    ApplyAfterExitSpawn,  // a game's watcher has claimed the ended game for the staged update's
                          // apply and not yet started the apply's task
    ApplyAfterExit,       // a game's watcher has seen it end with an update staged; the apply is next
    ApplyAfterExitJudged,  // that apply found no game started since in running.json; its record and
                           // its first change are next
    UninstallDeletion,    // the uninstall has claimed the game and not yet deleted anything
    JobStart,             // a game job has taken its library from the table and not yet written
                          // anything there (an install's claim) or asked the service
    RestartInstall        // the restart command has made its checks and not yet installed the update
  };
  std::function<void(HoldPoint point, std::string_view slug)> hold_at;
  // How long a look at a library's drive (drive_waits.h) may go unanswered before the drive counts
  // as not answering. A disk that spins up answers within 2-8 s and a network share within 1-3 s:
  // only a drive that gives no answer for longer than that is shown as not answering, and only such
  // a drive may be let go of. However long work there takes, a drive that answers is waited for.
  std::chrono::milliseconds drive_answer_bound{15000};
  // How long a library scan waits for the libraries' reads before it shows the table without the
  // ones still out. A library whose games are remembered (remembered_games.h) is not waited for
  // past the others: its remembered games show until its read comes in.
  std::chrono::milliseconds scan_wait{500};
  // How long a scan, once every library with nothing remembered is in, still waits for those whose
  // games are remembered. None by default: the launcher's first table comes as soon with a library
  // that has not answered as without it. Tests that judge the first table raise it.
  std::chrono::milliseconds remembered_grace{0};
  // How long a refresh waits for a library's drive that gives no answer before it leaves that
  // library's games (their names and plans) to a later refresh, so that one drive never holds up
  // the others' updates for long. It shows no library as not answering; a drive that answers,
  // however slowly, is waited for.
  std::chrono::milliseconds refresh_drive_wait{5000};
};

class Engine {
 public:
  Engine(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir, EngineOptions options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::shared_ptr<AppHandle> app;
  const std::filesystem::path data_dir;
  const std::filesystem::path settings_path;  // data_dir/settings.json
  const std::filesystem::path session_path;   // data_dir/session.json
  const EngineOptions options;

  mutable std::mutex state_lock;
  EngineState state;

  // Only build_snapshot uses it; its lock is taken before state_lock.
  mutable SnapshotCache snapshot_cache;

  mutable std::shared_mutex client_lock;
  std::shared_ptr<client::RemoteClient> client;

  Notifier changed;
  Notifier refresh_requested;

  std::mutex last_catalogue_lock;
  std::optional<std::chrono::steady_clock::time_point> last_catalogue_fetch;

  // Held by store_settings alone, across its write of settings.json: see the header's locking.
  std::mutex settings_write_lock;

  std::mutex session_lock;
  std::optional<Session> session;

  std::mutex sign_in_cancel_lock;
  std::optional<client::CancelFlag> sign_in_cancel;

  std::mutex publish_cancel_lock;
  std::optional<client::CancelFlag> publish_cancel;

  std::mutex pending_update_lock;
  std::shared_ptr<PendingLauncherUpdate> pending_launcher_update;  // null: none

  std::atomic<bool> focused{true};

  Runtime runtime;

  // The work on library drives that may not answer, at most one out per library, and the judge of
  // whether each drive answers.
  DriveWaits drive_waits;

  // The work on each library's drive that letting go of it ends (drive_work.h).
  DriveWork drive_work;

  // What the launcher last read of each library's games (remembered_games.h).
  RememberedGames remembered_games;

  // The line of commands that name a library (command_turns.h).
  CommandTurns command_turns;

  // One writer at a time of each running.json, without the state lock (run_record_writers.h).
  RunRecordWriters run_record_writers;

  // Takes the state lock, runs `change`, releases the lock, then notifies `changed`.
  template <class F>
  decltype(auto) update_state(F&& change) {
    struct NotifyAfter {
      Notifier& n;
      ~NotifyAfter() { n.notify(); }
    } notify_after{changed};
    std::lock_guard lock(state_lock);
    struct ShowAfter {
      const EngineOptions& o;
      const EngineState& s;
      ~ShowAfter() {
        if (o.on_state_update) o.on_state_update(s);
      }
    } show_after{options, state};
    return std::forward<F>(change)(state);
  }
  // Takes the state lock and runs `read` (no notification).
  template <class F>
  decltype(auto) read_state(F&& read) const {
    std::lock_guard lock(state_lock);
    return std::forward<F>(read)(state);
  }

  // Lets a test hold the caller at `point` (EngineOptions::hold_at); nothing without one.
  void hold_at(EngineOptions::HoldPoint point, std::string_view slug = {}) const {
    if (options.hold_at) options.hold_at(point, slug);
  }

  // Stops the background tasks and waits for them (at most `deadline`). The launcher never calls
  // it; tests do before their folders and fake service go away.
  bool shutdown(std::chrono::steady_clock::duration deadline = std::chrono::seconds(30));
};

// The launcher's version text: set once per process by new_engine, "unknown" before.
std::string launcher_version();
// Sets it unless it is set already (a later engine in the same process keeps the first value).
void set_launcher_version(std::string version);

// Builds the engine: version, data folder, settings, session, service client, the first library
// scan, then the snapshot emitter and the background loops. Fails with the shell's error when the
// data folder cannot be resolved, or the file system's when it cannot be created.
Result<std::shared_ptr<Engine>, std::string> new_engine(std::shared_ptr<AppHandle> app,
                                                         EngineOptions options = {});

// A RemoteClient for `settings` with the engine's client options and the launcher version.
Result<std::shared_ptr<client::RemoteClient>, std::string> make_remote_client(
    const Settings& settings, const EngineOptions& options);

// The current service client; the read lock is held only to copy the reference.
std::shared_ptr<client::RemoteClient> current_client(const Engine& engine);

// Hands `url`, unchanged, to the desktop's default handler.
Status<std::string> open_in_browser(AppHandle& app, std::string_view url);

// A change of the settings, made to the current ones: it edits them in place, or refuses with the
// text its command answers.
using SettingsChange = std::function<Status<std::string>(Settings&)>;

// The one writer of the settings (the body of save_settings and the library commands): applies
// `change` to the current settings and saves them. Changes are applied one at a time, in the order
// they come, each to what the last one left; each returns once its settings are in settings.json
// and shown. Library entries are trimmed of white space and blank ones dropped before
// normalize_settings. Fails with the change's refusal, "Enter the server address." or the file
// system's error text, changing nothing. `change` runs with no lock of the engine held but the
// writer's own, and may read the state.
Status<std::string> store_settings(Engine& engine, const SettingsChange& change);
// The settings replaced whole, through the same writer.
Status<std::string> store_settings(Engine& engine, Settings settings);

// A copy of the session's token, or "Sign in first.".
Result<std::string, std::string> session_token(Engine& engine);

// Signs out locally and shows `text` as the engine message.
void end_session(Engine& engine, std::string text);

// Writes session.json: mode 0600 from the moment the temporary file exists, not flushed.
Status<std::string> write_session_file(const std::filesystem::path& session_path,
                                       const Session& session);

}  // namespace playvane::engine
