#include "playvane/engine/drive_wait_shown.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "playvane/engine/engine.h"
#include "playvane/engine/library_drive_work.h"

namespace playvane::engine {

namespace {

// How often a wait for a read's merge, or for a game's work to end, looks again.
constexpr std::chrono::milliseconds kMergeLook{20};

// A wait of a command or job in the snapshot's `drive_waits` from show() to the end of its scope,
// and in the library's work (drive_work.h) for all of it: letting go of the library, or of the
// game, ends it as the player's Cancel does, shown or not yet.
class ShownWait {
 public:
  ShownWait(Engine& engine, std::string library, std::string command, std::optional<std::string> slug,
            client::CancelFlag cancel)
      : engine_(engine),
        library_(std::move(library)),
        command_(std::move(command)),
        slug_(std::move(slug)),
        cancel_(std::move(cancel)),
        work_(engine.drive_work.enter(library_, slug_, cancel_)) {}
  ShownWait(const ShownWait&) = delete;
  ShownWait& operator=(const ShownWait&) = delete;
  ~ShownWait() {
    if (!id_) return;
    engine_.update_state([&](EngineState& s) {
      std::erase_if(s.drive_waits, [&](const DriveWait& w) { return w.id == *id_; });
    });
  }

  void show() {
    if (id_) return;
    // While a player waits on the library, its drive is looked at, whatever key the work waits
    // under (a game's folder behind a link): the library shows what its drive does.
    if (!library_.empty()) watch_ = engine_.drive_waits.watch(library_);
    engine_.update_state([&](EngineState& s) {
      DriveWait wait;
      wait.id = ++s.last_drive_wait_id;
      wait.library = library_;
      wait.slug = slug_;
      wait.command = command_;
      wait.cancel = cancel_;
      id_ = wait.id;
      s.drive_waits.push_back(std::move(wait));
    });
  }
  // Shown under the library of the first key that is one (a key that is no path stands for a
  // place, such as the first library).
  void show_under(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      if (!key.empty() && key.front() == '/') {
        library_ = key;
        break;
      }
    }
    show();
  }

 private:
  Engine& engine_;
  std::string library_;
  std::string command_;
  std::optional<std::string> slug_;
  client::CancelFlag cancel_;
  DriveWork::Entry work_;
  DriveWaits::Watch watch_;
  std::optional<std::uint64_t> id_;
};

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
  ShownWait shown(engine, library, std::move(command), std::move(slug), cancel);
  return wait_on_library_drive(engine, library, std::move(work), &cancel, [&] { shown.show(); }) ==
         DriveWaits::Waited::Ended;
}

bool wait_for_game_folder_shown(Engine& engine, const std::string& library, const std::filesystem::path& folder,
                                std::string command, std::optional<std::string> slug, std::function<void()> work,
                                client::CancelFlag cancel) {
  ShownWait shown(engine, library, std::move(command), std::move(slug), cancel);
  return wait_on_library_drive(engine, folder.string(), std::move(work), &cancel, [&] { shown.show(); }) ==
         DriveWaits::Waited::Ended;
}

DriveWaits::Waited look_at_drive_shown(Engine& engine, const std::string& library, std::string command,
                                       std::optional<std::string> slug, client::CancelFlag cancel) {
  ShownWait shown(engine, library, std::move(command), std::move(slug), cancel);
  const auto bound = engine.options.drive_answer_bound;
  auto waited = engine.drive_waits.look(library, DriveWaits::Clock::now() + kShowDriveWaitAfter, bound, &cancel);
  if (waited != DriveWaits::Waited::Deadline) return waited;
  shown.show();
  return engine.drive_waits.look(library, DriveWaits::kNoDeadline, bound, &cancel);
}

bool wait_for_turn_shown(Engine& engine, const CommandTurns::Ticket& turn, std::string command,
                         std::optional<std::string> slug, client::CancelFlag cancel) {
  // Where no key before it is a library's, the wait shows under its own library, else the first.
  std::string library = engine.read_state([](const EngineState& s) {
    return s.settings.libraries.empty() ? std::string() : s.settings.libraries.front();
  });
  for (const auto& key : turn->keys) {
    if (!key.empty() && key.front() == '/') {
      library = key;
      break;
    }
  }
  ShownWait shown(engine, std::move(library), std::move(command), std::move(slug), cancel);
  return engine.command_turns.wait(turn, cancel, kShowDriveWaitAfter,
                                   [&](const std::vector<std::string>& shared) { shown.show_under(shared); });
}

bool wait_while_shown(Engine& engine, const std::string& library, std::string command,
                      std::optional<std::string> slug, const std::function<bool()>& still, client::CancelFlag cancel) {
  ShownWait shown(engine, library, std::move(command), std::move(slug), cancel);
  const auto show_at = std::chrono::steady_clock::now() + kShowDriveWaitAfter;
  while (still()) {
    if (cancel.is_cancelled()) return false;
    if (std::chrono::steady_clock::now() >= show_at) shown.show();
    std::this_thread::sleep_for(kMergeLook);
  }
  return true;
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
