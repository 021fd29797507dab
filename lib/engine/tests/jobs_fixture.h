// The game-job rung of the engine fixture ladder: a fake game service, an engine whose settings
// point at it with one library in the test folder, catalogue entries put straight into the table,
// real processes started in groups of their own, and waits with deadlines.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "job_progress.h"
#include "playvane/client/game_dirs.h"
#include "playvane/engine/game_jobs.h"
#include "playvane/engine/running_game.h"
#include "playvane/testing/fake_service.h"

extern char** environ;

namespace playvane::engine::test {

// Polls `condition` until it holds or `deadline` passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A process started by the test in a process group of its own (`sh -c script`), killed and reaped
// with the fixture.
class GroupProcess {
 public:
  // What the process leads: a group in the test's session, or a session of its own (it calls
  // setsid, as a daemon does), whose group has the same id.
  enum class Leads { Group, Session };

  explicit GroupProcess(const std::string& script, Leads leads = Leads::Group) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, leads == Leads::Group ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID);
    std::string sh = "/bin/sh", c = "-c", body = script;
    char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, &attr, argv, environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
  }
  ~GroupProcess() { stop(); }
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the leader to exit and reaps it: the group lives on while another member runs.
  bool reap_leader() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return false;
    leader_reaped_ = true;
    return true;
  }
  // Kills the whole group and reaps the leader, so no zombie keeps the group alive.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    if (!leader_reaped_) ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  bool leader_reaped_ = false;
};

// Kills the process group an engine started for the test (a game played), whichever way the test
// ends. The engine reaps the group's leader; the rest is reaped by the system.
class KillGroupAtEnd {
 public:
  explicit KillGroupAtEnd(std::uint32_t group) : group_(group) {}
  ~KillGroupAtEnd() {
    if (signallable_group(group_)) ::kill(-static_cast<pid_t>(group_), SIGKILL);
  }
  KillGroupAtEnd(const KillGroupAtEnd&) = delete;
  KillGroupAtEnd& operator=(const KillGroupAtEnd&) = delete;

 private:
  std::uint32_t group_;
};

// Holds an engine operation at one EngineOptions::HoldPoint once armed: the first operation to
// reach it after arm() waits there until release(), so that a test runs another operation at
// exactly that point. Later arrivals pass until the next arm(). Give hook() to
// EngineOptions::hold_at.
class HoldAt {
 public:
  explicit HoldAt(EngineOptions::HoldPoint point) : state_(std::make_shared<State>()) { state_->point = point; }
  ~HoldAt() { release(); }
  HoldAt(const HoldAt&) = delete;
  HoldAt& operator=(const HoldAt&) = delete;

  // The state is shared with the hook, which the engine may call after this object is gone.
  std::function<void(EngineOptions::HoldPoint, std::string_view)> hook() const {
    return [state = state_](EngineOptions::HoldPoint point, std::string_view) {
      std::unique_lock lock(state->mu);
      if (point != state->point || !state->armed) return;
      state->armed = false;
      state->reached = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
    };
  }
  void arm() {
    std::lock_guard lock(state_->mu);
    state_->armed = true;
    state_->reached = false;
    state_->released = false;
  }
  // Whether an operation has reached the point within `deadline`.
  bool wait_reached(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, deadline, [&] { return state_->reached; });
  }
  void release() {
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    EngineOptions::HoldPoint point{};
    bool armed = false;
    bool reached = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

class JobsTest : public EngineTest {
 protected:
  // An engine on the fake service with the library tmp/lib (and `more` libraries after it).
  std::shared_ptr<Engine> start_engine(EngineOptions options = quiet_options(),
                                       const std::vector<std::string>& more = {}) {
    std::string libraries = "[\"" + library().string() + "\"";
    for (const auto& m : more) libraries += ",\"" + m + "\"";
    libraries += "]";
    playvane::testing::write_bytes(data_dir() / "settings.json",
                                   "{\"api_url\":\"" + service.url() + "\",\"libraries\":" + libraries + "}");
    options.watch_interval = watch_interval;
    return make_engine(std::move(options));
  }
  // How often the watchers of engines started from here check their games: short, so that tests
  // of a game's end run fast. Tests of what a check must not miss set the launcher's own.
  std::chrono::milliseconds watch_interval{50};

  // Puts a catalogue game into the table, as a refresh would.
  static void add_catalogue_game(Engine& engine, const std::string& slug, const std::string& channel = "stable",
                                 const std::vector<std::string>& more_channels = {}) {
    engine.update_state([&](EngineState& s) {
      if (find_game(s, slug)) return;
      GameEntry g;
      g.slug = slug;
      g.name = slug;
      g.channel = channel;
      g.channels[channel] = client::ChannelInfo{};
      for (const auto& c : more_channels) g.channels[c] = client::ChannelInfo{};
      s.games.push_back(std::move(g));
      sort_games_by_name(s.games);
    });
  }

  static std::optional<GameEntry> game(const Engine& engine, const std::string& slug) {
    return engine.read_state([&](const EngineState& s) -> std::optional<GameEntry> {
      const GameEntry* g = find_game(s, slug);
      if (!g) return std::nullopt;
      return *g;
    });
  }

  // Waits until the game has no job, for as long as the job moves; false once it has stood still
  // for `stall` (job_progress.h).
  static bool wait_idle(const Engine& engine, const std::string& slug,
                        std::chrono::milliseconds stall = std::chrono::seconds(60)) {
    return wait_job_end(engine, slug, stall);
  }

  // Waits until no uninstall of the game is under way: a killed one that the start found is
  // finished after the library's read, as the game's own work. False on time-out.
  bool wait_uninstall_ended(const Engine& engine, const std::string& slug,
                            std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
    const auto state_dir = dirs(slug).state_dir;
    const auto aside = state_dir.parent_path() / ("." + slug + ".uninstalled");
    return wait_until(
        [&] {
          auto g = game(engine, slug);
          return (!g || g->claim != GameClaim::Uninstall) && !std::filesystem::exists(state_dir / "uninstalling") &&
                 !std::filesystem::exists(state_dir / "uninstalling-all") && !std::filesystem::exists(aside);
        },
        deadline);
  }

  // Begins a job and waits for its end; the game's error when it failed.
  std::optional<std::string> run_job(const std::shared_ptr<Engine>& engine, const std::string& slug, JobKind kind) {
    auto begun = begin_job(engine, slug, kind);
    EXPECT_TRUE(begun) << (begun ? "" : begun.error());
    EXPECT_TRUE(wait_idle(*engine, slug));
    return game(*engine, slug)->error;
  }

  // The demo game installed with a.bin and old.bin (and `more_v1`), then its update to a new a.bin
  // and new.bin (and `more_v2`) staged while the game counted as running, so that the job left the
  // apply for the game's end.
  void install_demo_with_update_staged(const std::shared_ptr<Engine>& engine,
                                       const std::vector<playvane::testing::FileSpec>& more_v1 = {},
                                       const std::vector<playvane::testing::FileSpec>& more_v2 = {}) {
    std::vector<playvane::testing::FileSpec> v1 = {{"a.bin", playvane::testing::random_bytes(3000, 1)},
                                                   {"old.bin", playvane::testing::random_bytes(3000, 2)}};
    v1.insert(v1.end(), more_v1.begin(), more_v1.end());
    service.publish("demo", "1", v1);
    add_catalogue_game(*engine, "demo");
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Install));
    std::vector<playvane::testing::FileSpec> v2 = {{"a.bin", playvane::testing::random_bytes(3000, 3)},
                                                   {"new.bin", playvane::testing::random_bytes(3000, 4)}};
    v2.insert(v2.end(), more_v2.begin(), more_v2.end());
    service.publish("demo", "2", v2);
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running = std::make_shared<RunningGame>(); });
    ASSERT_FALSE(run_job(engine, "demo", JobKind::Update));
    engine->update_state([](EngineState& s) { find_game(s, "demo")->running.reset(); });
  }

  // Lets the game's watcher make two whole checks and tells whether the game still runs after them.
  // A check clears a close request older than kClosingTimeout while the game is its own, and also
  // when the game ends; the second request is made after the first was cleared, so the check that
  // clears it began after that.
  static bool running_after_two_checks(Engine& engine, const std::string& slug) {
    for (int i = 0; i < 2; ++i) {
      engine.update_state([&](EngineState& s) {
        find_game(s, slug)->closing_since = now_unix_ms() - 2 * static_cast<std::uint64_t>(kClosingTimeout.count());
      });
      if (!wait_until([&] { return !game(engine, slug)->closing_since; })) return false;
    }
    return game(engine, slug)->running != nullptr;
  }

  std::filesystem::path library() const { return tmp.path() / "lib"; }
  client::GameDirs dirs(const std::string& slug) const { return client::game_dirs(library(), slug).value(); }

  // The files under the game's install folder, path -> bytes.
  std::map<std::string, std::string> installed_files(const std::string& slug) const {
    return files_under(dirs(slug).install_dir);
  }

  // The files under `root` (followed when it is a link), path -> bytes.
  static std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) {
        out[std::filesystem::relative(it->path(), root).generic_string()] = playvane::testing::read_bytes(it->path());
      }
    }
    return out;
  }

  static std::map<std::string, std::string> as_map(const std::vector<playvane::testing::FileSpec>& files) {
    std::map<std::string, std::string> out;
    for (const auto& f : files) out[f.path] = f.bytes;
    return out;
  }

  // Fault and publish options without the designated-initializer warnings of partial aggregates.
  static playvane::testing::Fault delay_fault(std::string prefix, int times, std::chrono::milliseconds delay) {
    playvane::testing::Fault f;
    f.path_prefix = std::move(prefix);
    f.times = times;
    f.delay = delay;
    return f;
  }
  static playvane::testing::PublishOptions launch_options(std::optional<std::string> launch) {
    playvane::testing::PublishOptions o;
    o.launch = std::move(launch);
    return o;
  }

  playvane::testing::FakeService service;
};

}  // namespace playvane::engine::test
