// Commands that name a library take their turns in the order the player sent them: each takes a
// place in line when it is sent (on the window's thread) under the keys it names (library paths),
// and runs once every command sent before it under a shared key has left. So an install sent into
// a library before that library's removal is judged, and holds the library with its job, before
// the removal is judged; commands on other libraries never wait for it.
//
// A command may wait for its turn as long as the one before it waits for a drive: such a wait can
// be ended by the player (a cancel flag), and then leaves its place without having run.
//
// Threading: any thread; one lock guards the line, held only to change or look at it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "playvane/client/progress.h"

namespace playvane::engine {

class CommandTurns {
 public:
  struct Place {
    std::vector<std::string> keys;
  };
  using Ticket = std::shared_ptr<Place>;

  // Takes a place at the end of the line.
  Ticket take(std::vector<std::string> keys);
  // Waits until no place before this one shares a key with it (true), or until `cancel` is raised
  // (false; the place is still held: leave it). `on_long_wait` runs once, with no lock held, when
  // the wait has lasted `show_after`, given the keys that the places before it share with it.
  bool wait(const Ticket& ticket, const client::CancelFlag& cancel, std::chrono::milliseconds show_after,
            const std::function<void(const std::vector<std::string>& shared)>& on_long_wait);
  // Leaves the line (also when the command never waited).
  void leave(const Ticket& ticket);
  // Whether a place in line names `key`.
  bool named(const std::string& key) const;

 private:
  bool first_for_its_keys(const Ticket& ticket) const;
  std::vector<std::string> keys_shared_before(const Ticket& ticket) const;

  mutable std::mutex lock_;
  std::condition_variable left_;
  std::list<Ticket> line_;
};

}  // namespace playvane::engine
