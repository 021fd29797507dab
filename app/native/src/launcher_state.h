// The registry of the program's shared state: the one Engine, registered by the setup step and
// handed to every command as its state `launcher`.
//
// Threading: manage() and get() may be called from any thread (one small lock). The first
// registration wins: a second Engine is dropped and the first stays.
#pragma once

#include <memory>
#include <mutex>

#include "playvane/engine/engine.h"

namespace playvane::app {

class LauncherState {
 public:
  // True when `engine` became the registered one; false when one was registered already.
  bool manage(std::shared_ptr<engine::Engine> engine) {
    std::lock_guard lock(mutex_);
    if (engine_) return false;
    engine_ = std::move(engine);
    return true;
  }
  std::shared_ptr<engine::Engine> get() const {
    std::lock_guard lock(mutex_);
    return engine_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<engine::Engine> engine_;
};

}  // namespace playvane::app
