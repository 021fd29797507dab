#include "playvane/engine/drive_waits.h"

#include <sys/statfs.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace playvane::engine {

namespace {

// The first look at a drive goes out this long after work began there: most work is done by then,
// and work that is done needs no look. Then a look goes out this long after the last one came back.
constexpr std::chrono::milliseconds kFirstLook{100};
constexpr std::chrono::milliseconds kLookEvery{250};
// How often a wait looks again at a cancel flag or at the look out, neither of which can wake it.
constexpr std::chrono::milliseconds kWaitLook{50};

}  // namespace

struct DriveWaits::Call {
  std::mutex lock;
  std::condition_variable ended_cv;
  bool ended = false;
  bool gave_up = false;  // a wait for it gave up: `late` runs once it ends
  std::vector<std::function<void()>> then;  // run once it ends, after `late`
  std::string key;
  std::weak_ptr<Registry> registry;
  bool never_ran = false;  // no thread could be had for it: it never ends, and counts as silent
};

struct DriveWaits::Registry {
  // One key's drive: the work out there, and our looks at it.
  struct Drive {
    std::shared_ptr<Call> out;
    int watchers = 0;          // DriveWaits::watch handles alive
    bool keeper = false;       // a thread keeps the looks going and judges them
    bool look_out = false;
    bool look_wanted = false;  // a caller asked for a look
    Deadline look_sent{};      // when the look out was sent, or when the drive last answered since
    Deadline next_look{};      // when the next look goes while work is out
    std::uint64_t answers = 0; // looks that came back
    bool answering = true;
  };

  Registry(Clock::duration bound, Look look) : bound(bound), look(std::move(look)) {}

  const Clock::duration bound;
  const Look look;
  mutable std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, Drive> drives;

  // Told outside `lock`, under its own lock, which the owner's destructor takes to stop it.
  std::mutex told_lock;
  AnsweringChanged told;

  void tell(const std::string& key) {
    std::lock_guard held(told_lock);
    if (told) told(key);
  }

  // A look out that has been out at least `silence` (caller holds `lock`).
  bool silent_for(const Drive& drive, Clock::duration silence, Deadline now) const {
    return drive.look_out && now - drive.look_sent >= silence;
  }
};

namespace {

using Registry = DriveWaits::Registry;

// Sends one look at the drive under `key` on a thread of its own (caller holds the lock).
void send_look(const std::shared_ptr<Registry>& registry, const std::string& key, Registry::Drive& drive) {
  const auto now = DriveWaits::Clock::now();
  try {
    std::thread([registry, key] {
      registry->look(key);
      bool became_answering = false;
      {
        std::lock_guard held(registry->lock);
        auto& back = registry->drives[key];
        const auto at = DriveWaits::Clock::now();
        back.look_out = false;
        ++back.answers;
        back.look_sent = at;
        back.next_look = at + kLookEvery;
        became_answering = !back.answering;
        back.answering = true;
      }
      registry->changed.notify_all();
      if (became_answering) registry->tell(key);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: another try at the next look.
    drive.next_look = now + kLookEvery;
    return;
  }
  drive.look_out = true;
  drive.look_wanted = false;
  drive.look_sent = now;
}

// Judges the drive under `key` (caller holds the lock): not answering once a look has been out
// longer than the bound. True when that is new, and to be told.
bool judge(Registry& registry, Registry::Drive& drive, DriveWaits::Deadline now) {
  if (!drive.look_out || !drive.answering || !registry.silent_for(drive, registry.bound, now)) return false;
  drive.answering = false;
  return true;
}

// Keeps the looks at the drive under `key` going while work is out there or a look is wanted, and
// judges them.
void keep(const std::shared_ptr<Registry>& registry, const std::string& key) {
  std::unique_lock held(registry->lock);
  for (;;) {
    auto& drive = registry->drives[key];
    const auto now = DriveWaits::Clock::now();
    const bool looked_after = drive.out || drive.watchers > 0;
    if (!drive.look_out && (drive.look_wanted || (looked_after && now >= drive.next_look))) {
      send_look(registry, key, drive);
    }
    if (judge(*registry, drive, now)) {
      held.unlock();
      registry->changed.notify_all();
      registry->tell(key);
      held.lock();
      continue;
    }
    if (!looked_after && !drive.look_out && !drive.look_wanted) {
      drive.keeper = false;
      return;
    }
    auto until = DriveWaits::kNoDeadline;
    if (drive.look_out && drive.answering) until = drive.look_sent + registry->bound;
    if (!drive.look_out && looked_after) until = drive.next_look;
    registry->changed.wait_until(held, until);
  }
}

// Starts the keeper of `key` unless one runs (caller holds the lock).
void ensure_keeper(const std::shared_ptr<Registry>& registry, const std::string& key, Registry::Drive& drive) {
  if (drive.keeper) return;
  try {
    std::thread([registry, key] { keep(registry, key); }).detach();
    drive.keeper = true;
  } catch (const std::system_error&) {
    // No thread to be had: the drive is judged by the next work's keeper.
  }
}

}  // namespace

void DriveWaits::statfs_look(const std::string& key) {
  struct statfs st {};
  (void)::statfs(key.c_str(), &st);
}

DriveWaits::DriveWaits(Clock::duration answer_bound, Look look)
    : registry_(std::make_shared<Registry>(answer_bound, std::move(look))) {}

DriveWaits::~DriveWaits() { on_answering_changed({}); }

void DriveWaits::on_answering_changed(AnsweringChanged told) {
  std::lock_guard held(registry_->told_lock);
  registry_->told = std::move(told);
}

DriveWaits::Ticket DriveWaits::start(const std::string& key, std::function<void()> work, std::function<void()> late) {
  auto call = std::make_shared<Call>();
  call->key = key;
  call->registry = registry_;
  {
    std::lock_guard lock(registry_->lock);
    auto& drive = registry_->drives[key];
    if (drive.out) return {drive.out, false};
    drive.out = call;
    drive.next_look = Clock::now() + kFirstLook;
    ensure_keeper(registry_, key, drive);
  }
  registry_->changed.notify_all();
  const auto end = [registry = registry_, key, call] {
    // The key is free before the work shows as ended, so a caller woken by its end can start anew.
    // Its end says nothing of the drive (work may end without a call there): the looks do.
    {
      std::lock_guard lock(registry->lock);
      auto& drive = registry->drives[key];
      if (drive.out == call) drive.out.reset();
    }
    registry->changed.notify_all();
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
    // No thread to be had: nothing is left out, and the work never ran; a wait for it sees no end.
    {
      std::lock_guard lock(registry_->lock);
      auto& drive = registry_->drives[key];
      if (drive.out == call) drive.out.reset();
    }
    registry_->changed.notify_all();
    auto never = std::make_shared<Call>();
    never->never_ran = true;
    return {std::move(never), true};
  }
  return {std::move(call), true};
}

namespace {

// When the look out at the drive under `key` was sent, or none. A caller that finds it out longer
// than the bound judges the drive as the keeper would, so that what it gives up on is shown so when
// it returns.
std::optional<DriveWaits::Deadline> look_out_since(const std::weak_ptr<Registry>& weak, const std::string& key) {
  const auto registry = weak.lock();
  if (!registry) return std::nullopt;
  std::optional<DriveWaits::Deadline> sent;
  bool judged = false;
  {
    std::lock_guard held(registry->lock);
    const auto found = registry->drives.find(key);
    if (found == registry->drives.end() || !found->second.look_out) return std::nullopt;
    sent = found->second.look_sent;
    judged = judge(*registry, found->second, DriveWaits::Clock::now());
  }
  if (judged) registry->tell(key);
  return sent;
}

}  // namespace

DriveWaits::Waited DriveWaits::wait(const Ticket& ticket, Deadline deadline, Clock::duration silence,
                                    const client::CancelFlag* cancel) {
  Call& call = *ticket.call;
  for (;;) {
    const auto look_sent = look_out_since(call.registry, call.key);
    std::unique_lock lock(call.lock);
    if (call.ended) return Waited::Ended;
    const auto now = Clock::now();
    Waited gave_up = Waited::Ended;
    if (cancel != nullptr && cancel->is_cancelled()) {
      gave_up = Waited::Cancelled;
    } else if (now >= deadline) {
      gave_up = Waited::Deadline;
    } else if (call.never_ran || (look_sent && now - *look_sent >= silence)) {
      gave_up = Waited::Silent;
    }
    if (gave_up != Waited::Ended) {
      if (ticket.ours) call.gave_up = true;
      return gave_up;
    }
    // Woken early by the end, or at the next look at the cancel flag and the drive.
    call.ended_cv.wait_until(lock, std::min(deadline, now + kWaitLook));
  }
}

DriveWaits::Waited DriveWaits::look(const std::string& key, Deadline deadline, Clock::duration silence,
                                    const client::CancelFlag* cancel) {
  std::unique_lock held(registry_->lock);
  auto& drive = registry_->drives[key];
  const auto answers_before = drive.answers;
  if (!drive.look_out) drive.look_wanted = true;
  ensure_keeper(registry_, key, drive);
  registry_->changed.notify_all();
  for (;;) {
    auto& now_drive = registry_->drives[key];
    if (now_drive.answers != answers_before) return Waited::Ended;
    const auto now = Clock::now();
    if (cancel != nullptr && cancel->is_cancelled()) return Waited::Cancelled;
    if (now >= deadline) return Waited::Deadline;
    if (registry_->silent_for(now_drive, silence, now)) {
      const bool judged = judge(*registry_, now_drive, now);
      held.unlock();
      if (judged) registry_->tell(key);
      return Waited::Silent;
    }
    registry_->changed.wait_until(held, std::min(deadline, now + kWaitLook));
  }
}

bool DriveWaits::answering(const std::string& key) const {
  std::lock_guard held(registry_->lock);
  const auto found = registry_->drives.find(key);
  return found == registry_->drives.end() || found->second.answering;
}

DriveWaits::Watch DriveWaits::watch(const std::string& key) {
  {
    std::lock_guard held(registry_->lock);
    auto& drive = registry_->drives[key];
    if (drive.watchers++ == 0 && !drive.out) drive.next_look = Clock::now();
    ensure_keeper(registry_, key, drive);
  }
  registry_->changed.notify_all();
  return Watch(nullptr, [registry = registry_, key](void*) {
    {
      std::lock_guard held(registry->lock);
      --registry->drives[key].watchers;
    }
    registry->changed.notify_all();
  });
}

bool DriveWaits::after_end(const Ticket& ticket, std::function<void()> then) {
  std::lock_guard lock(ticket.call->lock);
  if (ticket.call->ended) return false;
  ticket.call->then.push_back(std::move(then));
  return true;
}

DriveWaits::Waited DriveWaits::run(const std::string& key, Deadline deadline, Clock::duration silence,
                                   std::function<void()> work, std::function<void()> late,
                                   const client::CancelFlag* cancel) {
  for (;;) {
    Ticket ticket = start(key, work, late);
    if (ticket.ours) return wait(ticket, deadline, silence, cancel);
    if (auto waited = wait(ticket, deadline, silence, cancel); waited != Waited::Ended) return waited;
  }
}

}  // namespace playvane::engine
