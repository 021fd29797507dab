/*
 * Keeps a bounded, numbered queue of events under one mutex. add() and wake_all() signal a
 * condition variable, so after() can block until something newer arrives or the server stops.
 */
#include "event_log.h"

namespace playvane::page_bridge {

void EventLog::add(std::string_view name, std::string_view payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({++last_, std::string(name), std::string(payload)});
    // The numbers keep counting past dropped events, so a reader more than 512 behind gets only
    // the kept ones.
    if (events_.size() > kKept) events_.pop_front();
  }
  added_.notify_all();
}

std::uint64_t EventLog::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

std::vector<LoggedEvent> EventLog::after(std::uint64_t after, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  // Once stopping_ is set, every later call returns at once with whatever is kept.
  added_.wait_for(lock, wait, [&] { return stopping_ || last_ > after; });
  std::vector<LoggedEvent> found;
  for (const auto& e : events_) {
    if (e.seq > after) found.push_back(e);
  }
  return found;
}

void EventLog::wake_all() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  added_.notify_all();
}

}  // namespace playvane::page_bridge
