// A watchdog for tests of operations that must end long before a time-out: it calls `give_up`
// (raise a cancel flag or a stop signal) once `limit` has passed, unless it is destroyed first.
// The operation then ends cancelled and the test fails on its result instead of hanging.
// Header-only, like the other shared test helpers.
//
// Threading: runs one thread of its own; the destructor stops and joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace playvane::testing {

class GiveUpAfter {
 public:
  GiveUpAfter(std::chrono::milliseconds limit, std::function<void()> give_up)
      : thread_([this, limit, give_up = std::move(give_up)] {
          std::unique_lock lock(mutex_);
          if (!woken_.wait_for(lock, limit, [this] { return done_; })) give_up();
        }) {}
  ~GiveUpAfter() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }
  GiveUpAfter(const GiveUpAfter&) = delete;
  GiveUpAfter& operator=(const GiveUpAfter&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace playvane::testing
