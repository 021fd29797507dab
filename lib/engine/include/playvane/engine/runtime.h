// The engine's asynchronous runtime: detached tasks, pauses, a pool for blocking work, and the
// one-permit notifier.
//
// Every task is an OS thread of its own. The engine runs a handful of long-lived loops (snapshot
// emitter, refresh, launcher update) and at most one job per game, so threads are cheap enough and
// keep blocking calls (curl, file work) from starving anything else.
//
// Threading:
//  - `spawn`, `pause`, `blocking` and `stopping` may be called from any thread.
//  - `stop` asks every task to end at its next pause; `join` waits for them. The launcher itself
//    never stops its runtime (tasks live as long as the process); tests do, so that an engine and
//    its loops end before the fixture's folders and fake service go away.
//  - A Notifier keeps at most one stored wake-up: notify while nobody waits stores it, the next
//    wait consumes it at once, and further notifications before that are absorbed. Any thread may
//    notify; a notifier has at most one waiter at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace playvane::engine {

class Notifier {
 public:
  void notify();
  // Waits for a stored or a new wake-up and consumes it.
  void wait();
  // Waits at most `timeout`; true when woken by a notification (consumed), false on time-out.
  bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stored_ = false;
};

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops without waiting: the runtime may be dropped by one of its own tasks (the last holder of
  // the engine), so it never joins here. Threads keep only the shared control block alive.
  ~Runtime();

  // Starts `task` on a thread of its own; true when it did. A task spawned after `stop` does not run
  // (false): a caller that handed something over to the task (a claim on a game) takes it back.
  bool spawn(std::function<void()> task);

  // Sleeps for `duration`, or less when the runtime stops. False when the runtime is stopping.
  bool pause(std::chrono::steady_clock::duration duration);

  bool stopping() const;

  // Runs `work` on the pool for blocking work and waits for its result. File-heavy steps go
  // through here so that they are bounded together (kBlockingThreads) whichever task asks.
  template <class F>
  std::invoke_result_t<F> blocking(F&& work) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto result = task->get_future();
    submit_blocking([task] { (*task)(); });
    return result.get();
  }

  void stop();
  // Waits until every spawned task has returned, at most `deadline`. True when all have.
  bool join(std::chrono::steady_clock::duration deadline);

  // How many spawned tasks are running now.
  std::size_t running_tasks() const;

  // At most this many blocking jobs run at once; more wait in line. Several game jobs, a publish
  // and a refresh may each have one file step going; each step spreads its own work over the
  // data-parallel pool, so a few threads here are enough.
  static constexpr std::size_t kBlockingThreads = 8;

  struct Shared;  // the control block the runtime's threads hold (runtime.cc)

 private:
  void submit_blocking(std::function<void()> work);

  std::shared_ptr<Shared> shared_;
};

}  // namespace playvane::engine
