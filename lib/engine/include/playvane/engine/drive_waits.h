// Disk work on a drive that may be slow or may not answer (a disk spinning up, a network share out
// of reach, a FUSE drive whose daemon hangs): the work runs on a thread of its own, and callers wait
// for it on their own threads. A thread that waits for such a drive may stay in the kernel for
// good, so nothing else may wait for it, and nothing starts a second one: work under the same key
// (a library's path, or a game's folder on a drive of its own) is out at most once at a time.
//
// Each key's drive has one judge of whether it answers: while work is out under the key, a look of
// our own (a statfs of the key's folder, which no cache answers) goes to its drive every moment,
// one at a time. The drive answers while no look has been out longer than the answer bound, and
// again as soon as one comes back (the look out waits in the same drive, so it comes back as soon
// as the drive does). How long the work itself takes says nothing: a whole read of a
// slow share, or an uninstall blocked on another drive through a link, leaves a drive that answers
// its looks answering.
//
// Threading: any thread. The threads are detached and hold only the registry of keys and their
// own work; `late` must hold nothing that ends before it runs (a weak reference to the engine).
// The registry's lock is taken for a few fields, never across a call to a drive or a callback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "playvane/client/progress.h"

namespace playvane::engine {

class DriveWaits {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;
  // A look at the drive holding `key`: returns once the drive answered it, whatever it answered.
  using Look = std::function<void(const std::string& key)>;
  // Told, on a thread of the registry, that whether the drive under `key` answers may have changed.
  using AnsweringChanged = std::function<void(const std::string& key)>;

  struct Call;
  // Work started, or the work under the same key that is still out.
  struct Ticket {
    std::shared_ptr<Call> call;
    bool ours = false;
  };

  // How a wait ended.
  enum class Waited {
    Ended,         // the work ended, or the look came back
    Silent,        // a look at the key's drive has been out longer than the silence bound
    Deadline,      // the caller's deadline came first
    Cancelled,     // the caller's cancel flag was raised
  };

  // `answer_bound`: how long a look may be out before its drive counts as not answering.
  explicit DriveWaits(Clock::duration answer_bound = std::chrono::seconds(15), Look look = statfs_look);
  DriveWaits(const DriveWaits&) = delete;
  DriveWaits& operator=(const DriveWaits&) = delete;
  // Threads still out tell no one afterwards.
  ~DriveWaits();

  // Who is told of a change of answering (one at a time; replaces the one before).
  void on_answering_changed(AnsweringChanged told);

  // Starts `work` on a thread of its own unless work under `key` is out; then the ticket is that
  // work's, not ours, and nothing starts. `late` runs on the work's thread after it, when a wait for
  // it gave up.
  Ticket start(const std::string& key, std::function<void()> work, std::function<void()> late = {});

  // Waits for the ticket's work until it ends, a look at its key's drive has been out longer than
  // `silence`, `deadline` comes or `cancel` is raised. A wait on our own work that gives up leaves
  // `late` to run once it ends.
  static Waited wait(const Ticket& ticket, Deadline deadline, Clock::duration silence,
                     const client::CancelFlag* cancel = nullptr);

  // Asks the drive under `key` whether it answers: Ended once a look sent before or for this call
  // came back, Silent once the look out has had no answer for `silence`, else as `wait`.
  Waited look(const std::string& key, Deadline deadline, Clock::duration silence,
              const client::CancelFlag* cancel = nullptr);

  // Whether the drive under `key` answers now: no look there has been out longer than the bound.
  bool answering(const std::string& key) const;

  // Keeps the looks at the drive under `key` going while it lives, as work out there does: for a
  // wait shown under a library whose work runs under another key.
  using Watch = std::shared_ptr<void>;
  Watch watch(const std::string& key);

  // Runs `then` on the thread of the ticket's work once that ends (after its `late`); false, and
  // `then` dropped, when it has ended already.
  bool after_end(const Ticket& ticket, std::function<void()> then);

  // Starts `work` under `key`, first waiting for work out under it, and waits for it as `wait`
  // does. Ended only when our own work ended.
  Waited run(const std::string& key, Deadline deadline, Clock::duration silence, std::function<void()> work,
             std::function<void()> late = {}, const client::CancelFlag* cancel = nullptr);

  // The look the launcher sends: statfs(2) of the key's folder, through a link to the drive it
  // leads to. Every file system asks its drive (or server, or FUSE daemon) for it.
  static void statfs_look(const std::string& key);

  static constexpr Deadline kNoDeadline = Deadline::max();

  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace playvane::engine
