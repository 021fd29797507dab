#include "playvane/engine/drive_wait_shown.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "playvane/engine/engine.h"
#include "playvane/engine/library_scan.h"

namespace playvane::engine {

namespace {

// How often a wait for a read's merge looks again.
constexpr std::chrono::milliseconds kMergeLook{20};

}  // namespace

bool DriveChange::begin() {
  std::lock_guard lock(lock_);
  if (stage_ == Stage::Cancelled) return false;
  stage_ = Stage::Begun;
  return true;
}

bool DriveChange::cancel() {
  std::lock_guard lock(lock_);
  if (stage_ == Stage::Begun) return false;
  stage_ = Stage::Cancelled;
  return true;
}

bool wait_for_drive_shown(Engine& engine, const std::string& library, std::string command,
                          std::optional<std::string> slug, std::function<void()> work, client::CancelFlag cancel) {
  std::optional<std::uint64_t> shown;
  const auto show = [&] {
    engine.update_state([&](EngineState& s) {
      DriveWait wait;
      wait.id = ++s.last_drive_wait_id;
      wait.library = library;
      wait.slug = slug;
      wait.command = command;
      wait.cancel = cancel;
      shown = wait.id;
      s.drive_waits.push_back(std::move(wait));
    });
  };
  struct Unshow {
    Engine& engine;
    std::optional<std::uint64_t>& id;
    ~Unshow() {
      if (!id) return;
      engine.update_state([&](EngineState& s) {
        std::erase_if(s.drive_waits, [&](const DriveWait& w) { return w.id == *id; });
      });
    }
  } unshow{engine, shown};
  return wait_on_library_drive(engine, library, std::move(work), &cancel, show) == DriveWaits::Waited::Ended;
}

bool wait_until_read_in(Engine& engine, const std::string& slug, std::string command, client::CancelFlag cancel) {
  const auto remembered_in = [&]() -> std::optional<std::string> {
    return engine.read_state([&](const EngineState& s) -> std::optional<std::string> {
      const GameEntry* game = find_game(s, slug);
      if (!game || !game->remembered || !game->installed) return std::nullopt;
      return game->installed->path.string();
    });
  };
  for (auto library = remembered_in(); library; library = remembered_in()) {
    // Work of our own after the read out there: it ends only once that read has.
    if (!wait_for_drive_shown(engine, *library, command, slug, [] {}, cancel)) return false;
    // The read's answer is merged on its own thread just after it ends.
    if (!remembered_in()) return true;
    if (cancel.is_cancelled()) return false;
    std::this_thread::sleep_for(kMergeLook);
  }
  return true;
}

bool cancel_drive_wait(Engine& engine, std::uint64_t id) {
  return engine.read_state([&](const EngineState& s) {
    for (const auto& wait : s.drive_waits) {
      if (wait.id != id) continue;
      wait.cancel.cancel();
      return true;
    }
    return false;
  });
}

}  // namespace playvane::engine
