#include "file_flusher.h"

#include <system_error>
#include <utility>

#include "file_io.h"
#include "safe_paths.h"

namespace playvane::client {

namespace {

// Enough fsyncs in flight that a journal commit carries many files (each waiting thread costs a
// stack and nothing else), few enough to stay a small share of a process's threads.
constexpr std::size_t kThreads = 64;
// Files handed over but not yet taken by a thread: bounds the open descriptors to a few hundred,
// well under the usual limit of 1,024, with room for the builders' own.
constexpr std::size_t kMaxWaiting = 192;

// The data and then the rest of the inode. A close error after fsync is still a failure: the
// file may not be on disk.
int flush_and_close(core::UniqueFd& fd) {
  if (const int err = fsync_retry(fd.get())) return err;
  return fd.close();
}

}  // namespace

FileFlusher::~FileFlusher() { (void)finish(); }

void FileFlusher::submit(core::UniqueFd fd, std::filesystem::path path) {
  std::unique_lock lock(mu_);
  if (idle_ == 0 && threads_.size() < kThreads) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // No new thread now: the ones running take the file. With none at all, it is flushed here.
      if (threads_.empty()) {
        lock.unlock();
        if (const int err = flush_and_close(fd)) {
          std::lock_guard again(mu_);
          if (!first_error_) first_error_ = io_error(err, path);
        }
        return;
      }
    }
  }
  room_.wait(lock, [&] { return waiting_.size() < kMaxWaiting; });
  waiting_.push_back({std::move(fd), std::move(path)});
  work_.notify_one();
}

void FileFlusher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return !waiting_.empty() || closing_; });
    --idle_;
    if (waiting_.empty()) return;  // closing, and nothing left
    Pending next = std::move(waiting_.front());
    waiting_.pop_front();
    room_.notify_one();
    lock.unlock();
    const int err = flush_and_close(next.fd);
    lock.lock();
    if (err != 0 && !first_error_) first_error_ = io_error(err, next.path);
  }
}

Status<ClientError> FileFlusher::finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  work_.notify_all();
  threads_.clear();  // joins: each thread drains the queue before it ends
  std::lock_guard lock(mu_);
  if (first_error_) return fail(*first_error_);
  return {};
}

}  // namespace playvane::client
