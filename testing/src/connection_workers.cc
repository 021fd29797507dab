/*
 * Runs queued jobs on worker threads started on demand, up to the bound; each worker runs its job
 * with the lock released, and shutdown wakes every worker to drain the queue before joining.
 */
#include "connection_workers.h"

namespace playvane::testing {

void ConnectionWorkers::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // With two idle workers and three queued jobs, a third worker starts.
    if (idle_ < jobs_.size() && workers_.size() < max_workers_ && !stopping_) {
      workers_.emplace_back([this] { work(); });
    }
  }
  wake_.notify_one();
}

void ConnectionWorkers::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The workers are joined outside the lock because each one retakes mu_ before it exits.
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& w : workers) w.join();
}

void ConnectionWorkers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to answer
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace playvane::testing
