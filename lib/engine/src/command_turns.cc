#include "playvane/engine/command_turns.h"

#include <algorithm>

namespace playvane::engine {

CommandTurns::Ticket CommandTurns::take(std::vector<std::string> keys) {
  auto ticket = std::make_shared<Place>(Place{std::move(keys)});
  std::lock_guard lock(lock_);
  line_.push_back(ticket);
  return ticket;
}

bool CommandTurns::first_for_its_keys(const Ticket& ticket) const {
  for (const auto& before : line_) {
    if (before == ticket) return true;
    for (const auto& key : before->keys) {
      if (std::find(ticket->keys.begin(), ticket->keys.end(), key) != ticket->keys.end()) return false;
    }
  }
  return true;
}

void CommandTurns::wait(const Ticket& ticket) {
  std::unique_lock lock(lock_);
  left_.wait(lock, [&] { return first_for_its_keys(ticket); });
}

void CommandTurns::leave(const Ticket& ticket) {
  {
    std::lock_guard lock(lock_);
    line_.remove(ticket);
  }
  left_.notify_all();
}

}  // namespace playvane::engine
