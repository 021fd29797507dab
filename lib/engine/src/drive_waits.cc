#include "playvane/engine/drive_waits.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include "playvane/client/apply_staged.h"

namespace playvane::engine {

struct DriveWaits::Call {
  std::mutex lock;
  std::condition_variable ended_cv;
  bool ended = false;
  bool gave_up = false;  // a wait for it gave up: `late` runs once it ends
  bool went_silent = false;  // a wait found it silent: later calls do not wait for it again
  bool watched = false;      // a watcher of its silence is out
  std::vector<std::function<void()>> then;  // run once it ends, after `late`
  // When the work last heard from its drive (its start, then each beat).
  std::atomic<Clock::rep> last_beat{Clock::now().time_since_epoch().count()};
};

struct DriveWaits::Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Call>> out;
};

namespace {

thread_local DriveWaits::Call* beating = nullptr;

// How often a wait looks at a cancel flag, which cannot wake it.
constexpr std::chrono::milliseconds kCancelLook{50};

}  // namespace

DriveWaits::DriveWaits() : registry_(std::make_shared<Registry>()) {
  // An apply finished in a library's read, or as a game's work, beats with each change it makes.
  client::apply_answered.store(&DriveWaits::beat);
}

void DriveWaits::beat() {
  if (beating != nullptr) beating->last_beat.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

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
    std::thread([end, call, work = std::move(work), late = std::move(late)] {
      beating = call.get();
      work();
      beating = nullptr;
      auto [run_late, then] = end();
      if (run_late && late) late();
      for (auto& next : then) next();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work counts as not answering, and nothing is left out.
    std::lock_guard lock(registry_->lock);
    registry_->out.erase(key);
    auto never = std::make_shared<Call>();
    never->last_beat = Clock::time_point::min().time_since_epoch().count();
    return {std::move(never), true};
  }
  return {std::move(call), true};
}

DriveWaits::Waited DriveWaits::wait(const Ticket& ticket, Deadline deadline, Clock::duration silence,
                                    const client::CancelFlag* cancel) {
  Call& call = *ticket.call;
  std::unique_lock lock(call.lock);
  for (;;) {
    if (call.ended) return Waited::Ended;
    const auto now = Clock::now();
    const Deadline heard(Clock::duration(call.last_beat.load(std::memory_order_relaxed)));
    Waited gave_up = Waited::Ended;
    if (cancel != nullptr && cancel->is_cancelled()) {
      gave_up = Waited::Cancelled;
    } else if (now >= deadline) {
      gave_up = Waited::Deadline;
    } else if (heard <= now - std::min(silence, now.time_since_epoch())) {
      gave_up = Waited::Silent;
      call.went_silent = true;
    }
    if (gave_up != Waited::Ended) {
      if (ticket.ours) call.gave_up = true;
      return gave_up;
    }
    Deadline until = std::min(deadline, silence >= Clock::duration::max() - heard.time_since_epoch()
                                            ? Deadline::max()
                                            : heard + silence);
    if (cancel != nullptr) until = std::min(until, now + kCancelLook);
    // Woken early by the end, or at the next look: a beat since moves the silence bound on.
    call.ended_cv.wait_until(lock, until);
  }
}

bool DriveWaits::after_end(const Ticket& ticket, std::function<void()> then) {
  std::lock_guard lock(ticket.call->lock);
  if (ticket.call->ended) return false;
  ticket.call->then.push_back(std::move(then));
  return true;
}

bool DriveWaits::silent(const Ticket& ticket, Clock::duration silence) {
  std::lock_guard lock(ticket.call->lock);
  if (ticket.call->ended) return false;
  const auto now = Clock::now();
  const Deadline heard(Clock::duration(ticket.call->last_beat.load(std::memory_order_relaxed)));
  return heard <= now - std::min(silence, now.time_since_epoch());
}

bool DriveWaits::claim_watch(const Ticket& ticket) {
  std::lock_guard lock(ticket.call->lock);
  if (ticket.call->watched) return false;
  ticket.call->watched = true;
  return true;
}

bool DriveWaits::ended(const Ticket& ticket) {
  std::lock_guard lock(ticket.call->lock);
  return ticket.call->ended;
}

DriveWaits::Waited DriveWaits::run(const std::string& key, Deadline deadline, Clock::duration silence,
                                   std::function<void()> work, std::function<void()> late,
                                   const client::CancelFlag* cancel) {
  for (;;) {
    Ticket ticket = start(key, work, late);
    if (ticket.ours) return wait(ticket, deadline, silence, cancel);
    {
      // A wait already found the work out silent: its drive is not answering, and waiting for it
      // once more would only add a bound to every call made meanwhile. A caller that waits
      // however long the drive is silent waits for it all the same.
      std::lock_guard lock(ticket.call->lock);
      if (silence != Clock::duration::max() && ticket.call->went_silent && !ticket.call->ended) return Waited::Silent;
    }
    if (auto waited = wait(ticket, deadline, silence, cancel); waited != Waited::Ended) return waited;
  }
}

}  // namespace playvane::engine
