#include "playvane/engine/runtime.h"

#include <deque>
#include <thread>

namespace playvane::engine {

void Notifier::notify() {
  {
    std::lock_guard lock(mutex_);
    stored_ = true;
  }
  cv_.notify_one();
}

void Notifier::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return stored_; });
  stored_ = false;
}

bool Notifier::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return stored_; })) return false;
  stored_ = false;
  return true;
}

// What the runtime's threads share with it. Threads hold it by shared reference, so it outlives
// the Runtime object when a task drops the last reference to the engine that owns the runtime.
struct Runtime::Shared {
  std::mutex mutex;
  std::condition_variable stop_cv;  // pauses wait here
  std::condition_variable done_cv;  // join waits here
  bool stopping = false;
  std::size_t tasks = 0;

  std::mutex pool_mutex;
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle_workers = 0;
  bool pool_closed = false;
};

namespace {

void blocking_worker(std::shared_ptr<Runtime::Shared> s);

}  // namespace

Runtime::Runtime() : shared_(std::make_shared<Shared>()) {}

Runtime::~Runtime() {
  stop();
  {
    std::lock_guard lock(shared_->pool_mutex);
    shared_->pool_closed = true;
  }
  shared_->pool_cv.notify_all();
}

bool Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return false;
    ++shared_->tasks;
  }
  std::thread([s = shared_, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // release what the task captured before the runtime learns it ended
    std::lock_guard lock(s->mutex);
    --s->tasks;
    s->done_cv.notify_all();
  }).detach();
  return true;
}

bool Runtime::pause(std::chrono::steady_clock::duration duration) {
  std::unique_lock lock(shared_->mutex);
  shared_->stop_cv.wait_for(lock, duration, [&] { return shared_->stopping; });
  return !shared_->stopping;
}

bool Runtime::stopping() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stopping;
}

void Runtime::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->stop_cv.notify_all();
}

bool Runtime::join(std::chrono::steady_clock::duration deadline) {
  std::unique_lock lock(shared_->mutex);
  return shared_->done_cv.wait_for(lock, deadline, [&] { return shared_->tasks == 0; });
}

std::size_t Runtime::running_tasks() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tasks;
}

void Runtime::submit_blocking(std::function<void()> work) {
  std::lock_guard lock(shared_->pool_mutex);
  shared_->queue.push_back(std::move(work));
  // An idle worker that was woken counts as idle until it takes its item: a new thread is needed
  // whenever the waiting items outnumber the idle workers, or a burst of submissions queues work
  // behind work that blocks while the bound still allows a thread for it.
  if (shared_->queue.size() > shared_->idle_workers && shared_->workers < kBlockingThreads) {
    ++shared_->workers;
    std::thread(blocking_worker, shared_).detach();
  } else {
    shared_->pool_cv.notify_one();
  }
}

namespace {

void blocking_worker(std::shared_ptr<Runtime::Shared> s) {
  std::unique_lock lock(s->pool_mutex);
  for (;;) {
    ++s->idle_workers;
    s->pool_cv.wait(lock, [&] { return s->pool_closed || !s->queue.empty(); });
    --s->idle_workers;
    if (s->queue.empty()) {  // closed and drained
      --s->workers;
      return;
    }
    auto work = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}

}  // namespace

}  // namespace playvane::engine
