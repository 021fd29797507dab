#include "playvane/engine/launcher_update.h"

#include <cstdlib>
#include <variant>

#include "playvane/engine/updater/feed_address.h"
#include "playvane/engine/updater/install.h"
#include "playvane/engine/updater/install_kind.h"
#include "playvane/engine/updater/package_install.h"
#include "playvane/engine/updater/updater.h"

namespace playvane::engine {
namespace {

constexpr std::string_view kNoFeed = "Updates aren't set up for this build.";

// How a check ended.
struct UpToDate {};
struct Ready {
  std::string version;
};
struct Failed {
  std::string text;
};
using Outcome = std::variant<UpToDate, Ready, Failed>;

bool busy(const LauncherUpdateState& u) {
  return u.phase == "checking" || u.phase == "downloading" || u.phase == "ready";
}

// Marks the check as begun; false when another check, a download or a ready update is there.
bool begin_check(Engine& engine) {
  {
    std::lock_guard lock(engine.state_lock);
    LauncherUpdateState& u = engine.state.launcher_update;
    if (busy(u)) return false;
    u.phase = "checking";
    u.error.reset();
  }
  engine.changed.notify();
  return true;
}

void begin_download(Engine& engine, const updater::Update& update) {
  engine.update_state([&](EngineState& s) {
    LauncherUpdateState& u = s.launcher_update;
    u.phase = "downloading";
    u.version = update.version_text;
    u.notes.reset();
    if (update.notes && !trim_unicode_space(*update.notes).empty()) u.notes = update.notes;
    u.done_bytes = 0;
    u.total_bytes.reset();
  });
}

// How this process's program was installed; read once, since neither changes while it runs.
const std::string& running_install_kind() {
  static const std::string kind = updater::running_package_kind();
  return kind;
}

updater::UpdaterOptions updater_options(const Engine& engine, std::string feed) {
  updater::UpdaterOptions o = engine.options.launcher_updater;
  o.endpoint = std::move(feed);
  o.running_version = engine.app->version();
  o.user_agent_version = launcher_version();
  if (o.package_kind.empty()) o.package_kind = running_install_kind();
  return o;
}

// Asks the feed and, when it offers a newer launcher, downloads it into the pending slot.
Outcome check_and_download(Engine& engine, std::string feed) {
  auto made = updater::Updater::create(updater_options(engine, std::move(feed)));
  if (!made) return Failed{made.error().text()};
  const updater::Updater& up = *made;

  auto found = up.check();
  if (!found) return Failed{"Couldn't check for a launcher update: " + found.error().text()};
  if (!found->has_value()) return UpToDate{};
  updater::Update update = std::move(**found);

  begin_download(engine, update);
  auto bytes = up.download(update, [&](std::size_t piece, std::optional<std::uint64_t> declared) {
    engine.update_state([&](EngineState& s) {
      s.launcher_update.done_bytes += piece;
      s.launcher_update.total_bytes = declared;
    });
  });
  if (!bytes) return Failed{"Couldn't download Playvane " + update.version_text + ": " + bytes.error().text()};

  std::string version = update.version_text;
  auto pending = std::make_shared<PendingLauncherUpdate>(
      PendingLauncherUpdate{std::move(update), std::move(bytes).value()});
  {
    std::lock_guard lock(engine.pending_update_lock);
    engine.pending_launcher_update = std::move(pending);
  }
  return Ready{std::move(version)};
}

void finish_check(Engine& engine, const Outcome& outcome) {
  engine.update_state([&](EngineState& s) {
    LauncherUpdateState& u = s.launcher_update;
    u.checked_ms = now_unix_ms();
    if (const auto* failed = std::get_if<Failed>(&outcome)) {
      u.phase = "failed";
      u.error = failed->text;
    } else if (const auto* ready = std::get_if<Ready>(&outcome)) {
      u.phase = "ready";
      set_message(s, "Playvane " + ready->version + " is ready. Restart to update.");
    } else {
      u.phase = "up_to_date";
    }
  });
}

}  // namespace

void launcher_update_loop(std::shared_ptr<Engine> engine) {
  if (!updater::launcher_update_url()) {
    engine->update_state([](EngineState& s) { s.launcher_update.phase = "disabled"; });
    return;
  }
  do {
    (void)check_for_launcher_update(*engine);  // a failure shows in the state
  } while (engine->runtime.pause(engine->options.launcher_update_interval));
}

Status<std::string> check_for_launcher_update(Engine& engine) {
  auto feed = updater::launcher_update_url();
  if (!feed) return fail(std::string(kNoFeed));
  if (!begin_check(engine)) return {};
  const Outcome outcome = check_and_download(engine, std::move(*feed));
  finish_check(engine, outcome);
  if (const auto* failed = std::get_if<Failed>(&outcome)) return fail(failed->text);
  return {};
}

Status<std::string> install_pending_launcher_update(Engine& engine) {
  // The checks and the mark that keeps new uninstalls out are one decision: an uninstall that
  // began after the checks would be cut short by the restart.
  const auto refusal = engine.update_state([](EngineState& s) -> std::optional<std::string> {
    const GameTable& games = s.games;  // read only: no game is marked changed
    for (const auto& g : games) {
      if (g.job) return "Wait for downloads to finish, or cancel them, before restarting.";
    }
    for (const auto& g : games) {
      if (g.claim == GameClaim::Uninstall) return "Wait for the uninstall to finish before restarting.";
    }
    if (s.publish && s.publish->phase != "done" && s.publish->phase != "failed") {
      return "Wait for the build to finish publishing before restarting.";
    }
    ++s.restarts_under_way;
    return std::nullopt;
  });
  if (refusal) return fail(*refusal);
  struct NotRestarting {
    Engine& engine;
    ~NotRestarting() {
      engine.update_state([](EngineState& s) { --s.restarts_under_way; });
    }
  } not_restarting_unless_replaced{engine};
  engine.hold_at(EngineOptions::HoldPoint::RestartInstall);

  std::unique_lock lock(engine.pending_update_lock);
  if (!engine.pending_launcher_update) return fail(std::string("No update has been downloaded yet."));
  auto executable = updater::running_executable();
  if (!executable) return fail("Couldn't install the update: " + executable.error().text());
  const PendingLauncherUpdate& pending = *engine.pending_launcher_update;
  // A package goes through the system's package tool; a program file replaces the running one.
  auto installed = pending.update.package_kind == "deb"
                       ? updater::install_package(pending.bytes, engine.options.launcher_updater.package_command)
                       : updater::install_update(*executable, pending.bytes);
  if (!installed) return fail("Couldn't install the update: " + installed.error().text());
  engine.pending_launcher_update.reset();
  lock.unlock();
  engine.app->restart();
  std::abort();  // restart() does not return; the compiler does not see that through the call
}

}  // namespace playvane::engine
