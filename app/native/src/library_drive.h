// A command's work on a library's drive, which may be slow or not answer (a disk spinning up, a
// network share out of reach): it runs on a thread of its own and the command waits for it on its
// own task however long the drive takes, with at most one such thread out per library
// (drive_waits.h). Past a moment the wait shows in the snapshot's `drive_waits`, and the player's
// Cancel ends it with "Cancelled." (drive_wait_shown.h); a drive is never refused for being slow.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "playvane/core/result.h"
#include "playvane/engine/drive_wait_shown.h"
#include "playvane/engine/engine.h"

namespace playvane::app {

template <class T>
Result<T, std::string> on_library_drive(engine::Engine& engine, const std::string& library, std::string_view command,
                                        std::optional<std::string> slug,
                                        std::function<Result<T, std::string>()> work) {
  auto answer = std::make_shared<std::optional<Result<T, std::string>>>();
  const bool ran = engine::wait_for_drive_shown(engine, library, std::string(command), std::move(slug),
                                                [answer, work = std::move(work)] { answer->emplace(work()); });
  if (!ran || !answer->has_value()) return fail(std::string(engine::kCancelledText));
  return std::move(**answer);
}

// As on_library_drive, for work that changes the drive: it calls `change.begin()` once the drive
// has answered and just before its first change, and changes nothing when that is false. A Cancel
// before then answers "Cancelled." and the work, whenever the drive answers, changes nothing. A
// Cancel after then comes too late: the command answers what the work answers, or, when that
// takes longer than kLateCancelWait, that the change is being made.
template <class T>
Result<T, std::string> change_on_library_drive(engine::Engine& engine, const std::string& library,
                                               std::string_view command, std::optional<std::string> slug,
                                               std::function<Result<T, std::string>(engine::DriveChange&)> work) {
  struct Shared {
    engine::DriveChange change;
    std::mutex lock;
    std::condition_variable answered;
    std::optional<Result<T, std::string>> answer;
  };
  auto shared = std::make_shared<Shared>();
  const bool ran = engine::wait_for_drive_shown(engine, library, std::string(command), std::move(slug),
                                                [shared, work = std::move(work)] {
    auto answer = work(shared->change);
    {
      std::lock_guard lock(shared->lock);
      shared->answer.emplace(std::move(answer));
    }
    shared->answered.notify_all();
  });
  if (!ran && shared->change.cancel()) return fail(std::string(engine::kCancelledText));
  std::unique_lock lock(shared->lock);
  if (!shared->answered.wait_for(lock, engine::kLateCancelWait, [&] { return shared->answer.has_value(); })) {
    return fail(std::string(engine::kTooLateToCancelText));
  }
  return std::move(*shared->answer);
}

}  // namespace playvane::app
