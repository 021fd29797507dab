// Disk work on a drive that may be slow or may not answer (a disk spinning up, a network share out
// of reach, a FUSE drive whose daemon hangs): the work runs on a thread of its own, and callers wait
// for it on their own threads. A thread that waits for such a drive may stay in the kernel for
// good, so nothing else may wait for it, and nothing starts a second one: work under the same key
// (a library's path) is out at most once at a time.
//
// A drive is slow as long as it answers: the work calls `beat()` after each call that came back
// (each game of a library read), and a wait counts the drive as not answering only once the work
// has gone that long without a beat. However long the whole work takes, a drive that keeps
// answering is waited for.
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

#include "playvane/client/progress.h"

namespace playvane::engine {

class DriveWaits {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;

  struct Call;
  // Work started, or the work under the same key that is still out.
  struct Ticket {
    std::shared_ptr<Call> call;
    bool ours = false;
  };

  // How a wait ended.
  enum class Waited {
    Ended,         // the work ended
    Silent,        // the work has had no answer from its drive for longer than the silence bound
    Deadline,      // the caller's deadline came first
    Cancelled,     // the caller's cancel flag was raised
  };

  DriveWaits();

  // Starts `work` on a thread of its own unless work under `key` is out; then the ticket is that
  // work's, not ours, and nothing starts. `late` runs on the work's thread after it, when a wait for
  // it gave up.
  Ticket start(const std::string& key, std::function<void()> work, std::function<void()> late = {});

  // Waits for the ticket's work until it ends, it has been silent longer than `silence`, `deadline`
  // comes or `cancel` is raised. A wait on our own work that gives up leaves `late` to run once it
  // ends.
  static Waited wait(const Ticket& ticket, Deadline deadline, Clock::duration silence,
                     const client::CancelFlag* cancel = nullptr);

  // Whether the ticket's work is out and has been silent longer than `silence` now.
  static bool silent(const Ticket& ticket, Clock::duration silence);

  // True the first time it is asked for the ticket's work: one watcher of its silence is enough.
  static bool claim_watch(const Ticket& ticket);

  // Runs `then` on the thread of the ticket's work once that ends (after its `late`); false, and
  // `then` dropped, when it has ended already.
  bool after_end(const Ticket& ticket, std::function<void()> then);

  // Whether the ticket's work has ended.
  static bool ended(const Ticket& ticket);

  // Starts `work` under `key`, first waiting for work out under it, and waits for it as `wait`
  // does. Ended only when our own work ended. Work out that a wait already found silent is not
  // waited for again by a caller with a silence bound: Silent at once (a refresh asks once per
  // game, and would otherwise wait a whole bound each time).
  Waited run(const std::string& key, Deadline deadline, Clock::duration silence, std::function<void()> work,
             std::function<void()> late = {}, const client::CancelFlag* cancel = nullptr);

  // Called by work started here, after each call to its drive that came back: the drive answers.
  // Nothing on a thread that is not such work's.
  static void beat();

  static constexpr Deadline kNoDeadline = Deadline::max();

 private:
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

}  // namespace playvane::engine
