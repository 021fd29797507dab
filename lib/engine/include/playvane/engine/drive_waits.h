// Disk work on a drive that may not answer (a network share out of reach, a FUSE drive whose
// daemon hangs): the work runs on a thread of its own, and the caller waits for it only up to a
// bound. A thread that waits for such a drive may stay in the kernel for good, so nothing else may
// wait for it, and a caller that gives up never starts a second one: work under the same key (a
// library's path) is out at most once at a time.
//
// Threading: any thread. The threads are detached and hold only the registry of keys and their
// own work; `late` must hold nothing that ends before it runs (a weak reference to the engine).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace playvane::engine {

class DriveWaits {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  struct Call;
  // Work started, or the work under the same key that is still out.
  struct Ticket {
    std::shared_ptr<Call> call;
    bool ours = false;
  };

  DriveWaits();

  // Starts `work` on a thread of its own unless work under `key` is out; then the ticket is that
  // work's, not ours, and nothing starts. `late` runs on the work's thread after it, when a wait for
  // it gave up.
  Ticket start(const std::string& key, std::function<void()> work, std::function<void()> late = {});

  // Waits for the ticket's work until `deadline`; true when it ended. A wait on our own work that
  // gives up leaves `late` to run once it ends.
  bool wait(const Ticket& ticket, Deadline deadline);

  // Runs `then` on the thread of the ticket's work once that ends (after its `late`); false, and
  // `then` dropped, when it has ended already.
  bool after_end(const Ticket& ticket, std::function<void()> then);

  // Starts `work` under `key`, first waiting for work out under it, and waits for it; true when it
  // ended by `deadline`, false when it did not (then `late` runs once it ends) or the work before it
  // did not. Work out that a wait already gave up on is not waited for again: false at once.
  bool run(const std::string& key, Deadline deadline, std::function<void()> work, std::function<void()> late = {});

 private:
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

}  // namespace playvane::engine
