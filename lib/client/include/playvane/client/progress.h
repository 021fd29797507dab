// What a long installer operation tells its starter while it runs, and how it is asked to stop.
//
// Threading: Progress is a plain value. A ProgressFn is called from any thread, possibly from
// several at once, so the callable it wraps must be thread-safe. A CancelFlag is one shared
// atomic: every copy refers to the same flag, cancel() may be called from any thread and a
// worker sees it at its next test. BuildProgress is shared by the workers of one build phase.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

namespace playvane::client {

struct Downloading {
  std::uint64_t done_bytes = 0;    // compressed (stored frame) bytes already held
  std::uint64_t total_bytes = 0;   // over every chunk of the plan's download list
  std::uint64_t done_chunks = 0;
  std::uint64_t total_chunks = 0;

  friend bool operator==(const Downloading&, const Downloading&) = default;
};

struct Building {
  std::uint64_t done_bytes = 0;   // uncompressed bytes written into staged files
  std::uint64_t total_bytes = 0;  // sum of the sizes of every file the plan assembles

  friend bool operator==(const Building&, const Building&) = default;
};

struct Verifying {
  std::uint64_t done_bytes = 0;   // bytes of installed files hashed
  std::uint64_t total_bytes = 0;  // sum of the sizes of every file of the manifest

  friend bool operator==(const Verifying&, const Verifying&) = default;
};

using Progress = std::variant<Downloading, Building, Verifying>;

// Owned by whoever starts the job; the installer keeps copies while an operation runs. An
// empty function means nobody listens.
using ProgressFn = std::function<void(const Progress&)>;

inline void report(const ProgressFn& fn, const Progress& p) {
  if (fn) fn(p);
}

// One flag per job. Copies share the flag; nothing in the installer ever lowers it.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return flag_->load(std::memory_order_relaxed); }

  // Whether two handles name the same flag.
  friend bool operator==(const CancelFlag& a, const CancelFlag& b) { return a.flag_ == b.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The build phase's one counter and total. A second build attempt keeps adding to the same
// counter, so the job's Building reports never start over.
class BuildProgress {
 public:
  BuildProgress(ProgressFn fn, std::uint64_t total) : fn_(std::move(fn)), total_(total) {}
  BuildProgress(const BuildProgress&) = delete;
  BuildProgress& operator=(const BuildProgress&) = delete;

  // Adds n written bytes and reports the counter's value after this addition (unless held).
  void add(std::uint64_t n) {
    const std::uint64_t done = done_.fetch_add(n, std::memory_order_relaxed) + n;
    if (!held_.load(std::memory_order_acquire)) report(fn_, Building{done, total_});
  }
  // While files are built during the download, only the download reports: a job shows one
  // phase at a time. The bytes still count.
  void hold() { held_.store(true, std::memory_order_release); }
  // Reports again, starting with what was counted meanwhile (when anything was).
  void release() {
    held_.store(false, std::memory_order_release);
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    if (done != 0) report(fn_, Building{done, total_});
  }

 private:
  ProgressFn fn_;
  std::uint64_t total_;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<bool> held_{false};
};

}  // namespace playvane::client
