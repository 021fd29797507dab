// Commands that name a library take their turns in the order the player sent them: each takes a
// place in line when it is sent (on the window's thread) under the keys it names (library paths),
// and runs once every command sent before it under a shared key has left. So an install sent into
// a library before that library's removal is judged, and holds the library with its job, before
// the removal is judged; commands on other libraries never wait for it.
//
// Threading: any thread; one lock guards the line, held only to change or look at it.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace playvane::engine {

class CommandTurns {
 public:
  struct Place {
    std::vector<std::string> keys;
  };
  using Ticket = std::shared_ptr<Place>;

  // Takes a place at the end of the line.
  Ticket take(std::vector<std::string> keys);
  // Waits until no place before this one shares a key with it.
  void wait(const Ticket& ticket);
  // Leaves the line (also when the command never waited).
  void leave(const Ticket& ticket);

 private:
  bool first_for_its_keys(const Ticket& ticket) const;

  mutable std::mutex lock_;
  std::condition_variable left_;
  std::list<Ticket> line_;
};

}  // namespace playvane::engine
