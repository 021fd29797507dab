// A command's work on a library's drive, which may be slow or not answer (a disk spinning up, a
// network share out of reach): it runs on a thread of its own and the command waits for it on its
// own task however long the drive takes, with at most one such thread out per library
// (drive_waits.h). Past a moment the wait shows in the snapshot's `drive_waits`, and the player's
// Cancel ends it with "Cancelled." (drive_wait_shown.h); a drive is never refused for being slow.
#pragma once

#include <functional>
#include <memory>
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

}  // namespace playvane::app
