// This launcher's work on each library's drive that letting go must end: a command's wait shown
// for a drive, a Play that has not started its game yet, the finish of a killed uninstall. Letting
// go of a library (or of one game there) raises the cancel flag of each, so that whatever waits for
// it answers "Cancelled." at once, and marks each let go, so that work a drive gives back later (a
// call stuck in the kernel that returns once the drive wakes) changes nothing more, on that drive or
// in the table. Jobs are ended through the table (their Job), where their cancel flag is.
//
// What is entered after a let-go is a new start: a library added again, or a game installed again,
// is worked on as any other.
//
// Threading: any thread; the lock guards only the list, and is never held with the state lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "playvane/client/progress.h"

namespace playvane::engine {

class DriveWork {
 public:
  struct Work {
    std::string library;
    std::optional<std::string> slug;  // the game it is for, if any
    client::CancelFlag cancel;
    std::atomic<bool> let_go{false};
  };

  struct Registry;

  // Held by the work from its start to its end, which may outlive the engine (a thread stuck on a
  // drive); leaves the list when dropped.
  class Entry {
   public:
    Entry() = default;
    Entry(std::shared_ptr<Registry> owner, std::shared_ptr<Work> work)
        : owner_(std::move(owner)), work_(std::move(work)) {}
    Entry(Entry&& other) noexcept = default;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { leave(); }

    // Whether the library or the game was let go of since the work was entered.
    bool let_go() const { return work_ && work_->let_go.load(); }
    // Leaves the list before the end of the work's scope.
    void leave();

   private:
    std::shared_ptr<Registry> owner_;
    std::shared_ptr<Work> work_;
  };

  DriveWork();
  DriveWork(const DriveWork&) = delete;
  DriveWork& operator=(const DriveWork&) = delete;

  // Enters work on the drive of the library at `library` (for `slug` where given), ended by
  // raising `cancel`.
  Entry enter(std::string library, std::optional<std::string> slug, client::CancelFlag cancel);

  // Ends the work entered under the library at `library` (same_library_path), only that for `slug`
  // where given: each cancel flag raised and each marked let go. Gives the games the work was
  // for, each once.
  std::vector<std::string> let_go(const std::string& library, const std::optional<std::string>& slug);

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace playvane::engine
