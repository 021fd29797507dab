// One refresh and the loop that runs them.
#include "playvane/engine/refresh.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "playvane/client/game_dirs.h"
#include "playvane/client/game_lock.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/library_drive_work.h"
#include "playvane/engine/library_scan.h"

namespace playvane::engine {

namespace {

// The job an idle game without an error is due, if any: an update when its branch points at a
// version that is neither installed nor staged; an install when its folder is claimed but holds no
// version yet, which is what a first install stopped by a crash or a kill leaves behind (the page
// offers no install for a claimed folder, so the install goes on by itself like an update would).
// A first install the user cancelled has given its claim up and is not resumed.
std::optional<JobKind> due_job(const GameEntry& g) {
  if (g.job || folders_claimed(g) || g.error || !g.latest) return std::nullopt;
  if (!g.installed_version) {
    if (g.installed && !g.staged_version) return JobKind::Install;
    return std::nullopt;
  }
  const std::string& latest = g.latest->version;
  if (*g.installed_version != latest && (!g.staged_version || *g.staged_version != latest)) return JobKind::Update;
  return std::nullopt;
}

// Whether another launcher holds the game's lock now: its install is under way there, and a
// resume here would only fail with its "being changed" text. Asked on the library's drive's
// thread, as the refresh asks everything of a drive: a drive that does not answer counts as held,
// and the game is left to a later refresh.
bool held_elsewhere(Engine& engine, const LibraryRef& library, const std::string& slug) {
  auto dirs = client::game_dirs(library.path, slug);
  if (!dirs) return true;
  auto held = std::make_shared<bool>(true);
  const bool answered = run_on_library_drive(engine, library.path.string(), [held, state_dir = dirs->state_dir] {
    auto lock = client::lock_game(state_dir);
    *held = !lock && lock.error().kind == client::ClientError::Kind::Busy;
  });
  return !answered || *held;
}

bool shown_silent(const EngineState& s, const std::string& path) {
  return std::any_of(s.libraries.begin(), s.libraries.end(),
                     [&](const LibraryStatus& l) { return l.path == path && !l.answering; });
}

// Begins the automatic jobs due among the games `among` takes, unless automatic downloads are off.
// A refusal ("Already working on this game." when a job began meanwhile) leaves the game for the
// next refresh.
void begin_due_jobs(const std::shared_ptr<Engine>& engine, const std::function<bool(const std::string&)>& among) {
  struct Due {
    std::string slug;
    JobKind kind;
    std::optional<LibraryRef> library;
  };
  const auto due = engine->read_state([&](const EngineState& s) {
    std::vector<Due> jobs;
    if (!s.settings.auto_download) return jobs;
    for (const auto& g : s.games) {
      if (!among(g.slug)) continue;
      // A game shown from memory, or in a library shown not answering, is on a drive that gives no
      // answer: a job there would only wait on it (and keep the library from being let go of). The
      // read that brings it in asks for a refresh.
      if (g.remembered || (g.installed && shown_silent(s, g.installed->path.string()))) continue;
      if (auto kind = due_job(g)) jobs.push_back({g.slug, *kind, g.installed});
    }
    return jobs;
  });
  for (const auto& [slug, kind, library] : due) {
    if (kind == JobKind::Install && (!library || held_elsewhere(*engine, *library, slug))) continue;
    (void)begin_job(engine, slug, kind);
  }
}

// The jitter draw, kept inside [0, 1) whatever the source gives.
double draw_unit(const Engine& engine, std::mt19937_64& generator) {
  double r = engine.options.random_unit ? engine.options.random_unit()
                                        : std::uniform_real_distribution<double>(0.0, 1.0)(generator);
  if (!(r >= 0.0)) r = 0.0;  // also NaN
  return std::min(r, std::nextafter(1.0, 0.0));
}

std::chrono::steady_clock::duration next_delay(const Engine& engine, std::mt19937_64& generator) {
  const double interval = static_cast<double>(engine.read_state(
                              [](const EngineState& s) { return s.settings.check_interval_secs; })) *
                          engine.options.refresh_interval_scale;
  const bool focused = engine.focused.load(std::memory_order_relaxed);
  const double r = draw_unit(engine, generator);
  const double seconds = (0.75 + 0.5 * r) * interval * (focused ? 1.0 : 4.0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

void run_refresh(const std::shared_ptr<Engine>& engine, bool force) {
  rescan_libraries(engine);
  engine->update_state([](EngineState& s) { s.checking = true; });

  // Each library's automatic jobs begin as soon as its games are checked, so that a drive slow to
  // answer delays no other library's; the games no library's check covered (the catalogue did not
  // come, or they joined the table meanwhile) are looked at once the refresh has ended.
  std::mutex checked_lock;
  std::set<std::string> checked;
  std::optional<std::string> outcome = refresh_remote(engine, force, [&](const std::vector<std::string>& slugs) {
    {
      std::lock_guard lock(checked_lock);
      checked.insert(slugs.begin(), slugs.end());
    }
    begin_due_jobs(engine, [&](const std::string& slug) { return std::find(slugs.begin(), slugs.end(), slug) != slugs.end(); });
  });

  engine->update_state([&](EngineState& s) {
    s.checking = false;
    s.last_checked_ms = now_unix_ms();
    s.server_error = std::move(outcome);
  });
  begin_due_jobs(engine, [&](const std::string& slug) { return !checked.contains(slug); });
}

void refresh_loop(std::shared_ptr<Engine> engine) {
  run_refresh(engine, /*force=*/true);
  std::mt19937_64 generator(std::random_device{}());
  while (!engine->runtime.stopping()) {
    // The delay is fixed here: a focus or interval change counts from the next cycle. A signal
    // given during the last refresh is still stored and ends this wait at once.
    engine->refresh_requested.wait_for(next_delay(*engine, generator));
    if (engine->runtime.stopping()) return;
    run_refresh(engine, /*force=*/false);
  }
}

}  // namespace playvane::engine
