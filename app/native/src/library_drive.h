// A command's work on a library's drive, which may not answer (a network share out of reach): it
// runs on a thread of its own and the command waits for it at most the engine's bound, with at
// most one such thread out per library (drive_waits.h). A library that does not answer in time
// gives "The library at {path} isn't answering. Try again once its drive answers.", so a command
// never hangs on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "playvane/core/result.h"
#include "playvane/engine/engine.h"
#include "playvane/engine/library_scan.h"

namespace playvane::app {

template <class T>
Result<T, std::string> on_library_drive(engine::Engine& engine, const std::string& library,
                                        std::function<Result<T, std::string>()> work) {
  auto answer = std::make_shared<std::optional<Result<T, std::string>>>();
  const bool answered =
      engine::run_on_library_drive(engine, library, [answer, work = std::move(work)] { answer->emplace(work()); });
  if (!answered || !answer->has_value()) return fail(engine::library_not_answering_text(library));
  return std::move(**answer);
}

}  // namespace playvane::app
