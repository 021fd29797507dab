// The fake service's connection workers: cpp-httplib hands each accepted connection to a task
// queue, and the worker that takes it keeps it for as long as the client keeps it alive. A fixed
// pool would leave a connection beyond its size unanswered until another one closes, which with
// a long idle time-out is as good as never; this queue starts a worker whenever every worker is
// busy, up to a bound, and keeps finished workers for the next connections.
//
// Threading: enqueue() is called from the server's accept thread, shutdown() once by the server
// when it stops listening; the workers are joined by shutdown() (or the destructor).
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace playvane::testing {

class ConnectionWorkers : public httplib::TaskQueue {
 public:
  explicit ConnectionWorkers(std::size_t max_workers) : max_workers_(max_workers) {}
  ~ConnectionWorkers() override { shutdown(); }
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  void enqueue(std::function<void()> job) override;
  // Lets the workers finish the connections they hold and the queued ones, then joins them.
  void shutdown() override;

 private:
  void work();

  const std::size_t max_workers_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace playvane::testing
