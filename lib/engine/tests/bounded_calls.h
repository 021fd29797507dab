// Calls made off a test's thread with a bound, and engines shut down when a test ends: for tests
// of drives that may not answer, where a call stuck in the kernel must fail the test, not hang it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "playvane/engine/engine.h"

namespace playvane::engine::test {

// Runs each call on a thread of its own and waits for it at most a bound. The threads are joined
// when this ends, which must come after every drive answers again.
class BoundedCalls {
 public:
  BoundedCalls() = default;
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  // The call's answer; none when it did not end within `bound`. `call` must hold nothing of the
  // test's that ends before this object: it may run on after the test gave up on it.
  template <class F>
  std::optional<std::invoke_result_t<F>> operator()(F call, std::chrono::seconds bound = std::chrono::seconds(60)) {
    using Answer = std::invoke_result_t<F>;
    auto answer = std::make_shared<std::optional<Answer>>();
    auto done = std::async(std::launch::async, [call = std::move(call), answer] { answer->emplace(call()); });
    const bool in_time = done.wait_for(bound) == std::future_status::ready;
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(done));
    if (!in_time) return std::nullopt;
    return std::move(*answer);
  }

 private:
  std::mutex mu_;
  std::vector<std::future<void>> calls_;  // each one's destructor waits for its call
};

// Engines started off the test's thread, shut down when the test ends.
class EnginesAtEnd {
 public:
  EnginesAtEnd() = default;
  EnginesAtEnd(const EnginesAtEnd&) = delete;
  EnginesAtEnd& operator=(const EnginesAtEnd&) = delete;
  ~EnginesAtEnd() {
    for (auto& engine : engines_) engine->shutdown(std::chrono::seconds(30));
  }
  void keep(std::shared_ptr<Engine> engine) {
    std::lock_guard lock(mu_);
    engines_.push_back(std::move(engine));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Engine>> engines_;
};

}  // namespace playvane::engine::test
