/*
 * Orders commands by the keys they name: each takes a ticket at the back of one shared line, and a
 * ticket's turn comes once no earlier ticket shares a key with it, so commands on different keys
 * run together while those on one key go in arrival order. A caller takes, waits, then leaves;
 * leaving wakes every waiter to look again.
 */
#include "playvane/engine/command_turns.h"

#include <algorithm>

namespace playvane::engine {

namespace {

// How often a wait looks at its cancel flag, which cannot wake it.
constexpr std::chrono::milliseconds kCancelLook{50};

}  // namespace

CommandTurns::Ticket CommandTurns::take(std::vector<std::string> keys) {
  auto ticket = std::make_shared<Place>(Place{std::move(keys)});
  std::lock_guard lock(lock_);
  line_.push_back(ticket);
  return ticket;
}

// Caller holds lock_. With line A{x}, B{y}, C{x,y}: B is first for y, while C is not as long as A
// or B is in line.
bool CommandTurns::first_for_its_keys(const Ticket& ticket) const {
  for (const auto& before : line_) {
    if (before == ticket) return true;
    for (const auto& key : before->keys) {
      if (std::find(ticket->keys.begin(), ticket->keys.end(), key) != ticket->keys.end()) return false;
    }
  }
  return true;
}

// Each shared key is listed once, in line order.
std::vector<std::string> CommandTurns::keys_shared_before(const Ticket& ticket) const {
  std::vector<std::string> shared;
  for (const auto& before : line_) {
    if (before == ticket) break;
    for (const auto& key : before->keys) {
      if (std::find(ticket->keys.begin(), ticket->keys.end(), key) != ticket->keys.end() &&
          std::find(shared.begin(), shared.end(), key) == shared.end()) {
        shared.push_back(key);
      }
    }
  }
  return shared;
}

// True once its turn comes, false when cancelled; either way the ticket stays in line until leave.
// on_long_wait runs at most once, outside the lock.
bool CommandTurns::wait(const Ticket& ticket, const client::CancelFlag& cancel, std::chrono::milliseconds show_after,
                        const std::function<void(const std::vector<std::string>& shared)>& on_long_wait) {
  const auto show_at = std::chrono::steady_clock::now() + show_after;
  bool shown = !on_long_wait;
  std::unique_lock lock(lock_);
  for (;;) {
    if (first_for_its_keys(ticket)) return true;
    if (cancel.is_cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!shown && now >= show_at) {
      shown = true;
      const auto shared = keys_shared_before(ticket);
      lock.unlock();
      on_long_wait(shared);
      lock.lock();
      continue;
    }
    left_.wait_until(lock, shown ? now + kCancelLook : std::min(show_at, now + kCancelLook));
  }
}

void CommandTurns::leave(const Ticket& ticket) {
  {
    std::lock_guard lock(lock_);
    line_.remove(ticket);
  }
  left_.notify_all();
}

bool CommandTurns::named(const std::string& key) const {
  std::lock_guard lock(lock_);
  return std::any_of(line_.begin(), line_.end(), [&](const Ticket& place) {
    return std::find(place->keys.begin(), place->keys.end(), key) != place->keys.end();
  });
}

}  // namespace playvane::engine
