// The events the engine emitted, numbered from 1 in the order they came, for the page-bridge's
// long poll: a reader asks for everything after the last number it saw and waits a little when
// there is nothing yet.
//
// Threading: every method may be called from any thread (one lock, never held while waiting for
// anything but the condition).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace playvane::page_bridge {

struct LoggedEvent {
  std::uint64_t seq = 0;
  std::string name;
  std::string payload;  // JSON text, as emitted
};

class EventLog {
 public:
  // The newest events are kept; older ones are dropped (a reader that far behind only ever wants
  // the latest snapshot anyway).
  static constexpr std::size_t kKept = 512;

  void add(std::string_view name, std::string_view payload);
  // The number of the newest event (0 before any).
  std::uint64_t last() const;
  // The events numbered above `after`, waiting up to `wait` for the first of them.
  std::vector<LoggedEvent> after(std::uint64_t after, std::chrono::milliseconds wait) const;
  // Wakes every waiting reader (the server is stopping).
  void wake_all();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::deque<LoggedEvent> events_;
  std::uint64_t last_ = 0;
  bool stopping_ = false;
};

}  // namespace playvane::page_bridge
