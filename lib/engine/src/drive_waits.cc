#include "playvane/engine/drive_waits.h"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

namespace playvane::engine {

struct DriveWaits::Call {
  std::mutex lock;
  std::condition_variable ended_cv;
  bool ended = false;
  bool gave_up = false;  // a wait for it gave up: `late` runs once it ends
  std::vector<std::function<void()>> then;  // run once it ends, after `late`
};

struct DriveWaits::Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Call>> out;
};

DriveWaits::DriveWaits() : registry_(std::make_shared<Registry>()) {}

DriveWaits::Ticket DriveWaits::start(const std::string& key, std::function<void()> work, std::function<void()> late) {
  auto call = std::make_shared<Call>();
  {
    std::lock_guard lock(registry_->lock);
    auto [it, added] = registry_->out.emplace(key, call);
    if (!added) return {it->second, false};
  }
  const auto end = [registry = registry_, key, call] {
    // The key is free before the work shows as ended, so a caller woken by its end can start anew.
    {
      std::lock_guard lock(registry->lock);
      registry->out.erase(key);
    }
    std::pair<bool, std::vector<std::function<void()>>> after;
    {
      std::lock_guard lock(call->lock);
      call->ended = true;
      after = {call->gave_up, std::move(call->then)};
    }
    call->ended_cv.notify_all();
    return after;
  };
  try {
    std::thread([end, work = std::move(work), late = std::move(late)] {
      work();
      auto [run_late, then] = end();
      if (run_late && late) late();
      for (auto& next : then) next();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work counts as not answering, and nothing is left out.
    std::lock_guard lock(registry_->lock);
    registry_->out.erase(key);
    return {std::make_shared<Call>(), true};
  }
  return {std::move(call), true};
}

bool DriveWaits::wait(const Ticket& ticket, Deadline deadline) {
  Call& call = *ticket.call;
  std::unique_lock lock(call.lock);
  if (call.ended_cv.wait_until(lock, deadline, [&] { return call.ended; })) return true;
  if (ticket.ours) call.gave_up = true;
  return false;
}

bool DriveWaits::after_end(const Ticket& ticket, std::function<void()> then) {
  std::lock_guard lock(ticket.call->lock);
  if (ticket.call->ended) return false;
  ticket.call->then.push_back(std::move(then));
  return true;
}

bool DriveWaits::run(const std::string& key, Deadline deadline, std::function<void()> work, std::function<void()> late) {
  for (;;) {
    Ticket ticket = start(key, work, late);
    if (ticket.ours) return wait(ticket, deadline);
    {
      // A wait already gave up on the work out: its drive is not answering, and waiting for it once
      // more would only add a bound to every call made meanwhile (a refresh asks once per game).
      std::lock_guard lock(ticket.call->lock);
      if (ticket.call->gave_up && !ticket.call->ended) return false;
    }
    if (!wait(ticket, deadline)) return false;
  }
}

}  // namespace playvane::engine
