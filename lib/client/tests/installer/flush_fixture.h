// The flush calls of file_flusher.h put in place of the real ones for the life of a test object:
// what a test needs to know about the disk, or to make it report, without a disk of that kind.
// Each object puts the real call back when it goes, also when an assertion ends the test early.
#pragma once

#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "file_flusher.h"

namespace playvane::client::fixture {

// `call` in `slot` while it lives.
template <class Call>
class Injected {
 public:
  Injected(std::atomic<Call>& slot, Call call) : slot_(slot), real_(slot.exchange(call)) {}
  Injected(const Injected&) = delete;
  Injected& operator=(const Injected&) = delete;
  ~Injected() { slot_ = real_; }

 private:
  std::atomic<Call>& slot_;
  Call real_;
};

// Every folder reported on a file system of `type` (a magic number of <linux/magic.h>), or, with
// no type, fstatfs failing: whether a build flushes once depends on it, and a test's temporary
// folder may be on any file system.
class ReportedFileSystem {
 public:
  explicit ReportedFileSystem(std::optional<std::uint32_t> type)
      : previous_(type_.exchange(type.value_or(kFails))), injected_(fstatfs_call, &report) {}
  ReportedFileSystem(const ReportedFileSystem&) = delete;
  ReportedFileSystem& operator=(const ReportedFileSystem&) = delete;
  ~ReportedFileSystem() { type_ = previous_; }

 private:
  static constexpr std::uint32_t kFails = 0;
  static int report(int fd, struct statfs* out) {
    if (type_ == kFails) {
      errno = ENOSYS;
      return -1;
    }
    if (::fstatfs(fd, out) != 0) return -1;
    out->f_type = static_cast<decltype(out->f_type)>(type_.load());
    return 0;
  }
  static inline std::atomic<std::uint32_t> type_{kFails};
  std::uint32_t previous_;
  Injected<FsStatCall> injected_;
};

// Counts the syncfs calls, each passed on to the real one.
class CountedSyncfs {
 public:
  CountedSyncfs() : injected_(syncfs_call, &count) { calls_ = 0; }
  int calls() const { return calls_; }

 private:
  static int count(int fd) {
    ++calls_;
    return ::syncfs(fd);
  }
  static inline std::atomic<int> calls_{0};
  Injected<SyncFsCall> injected_;
};

// The path of every file fsynced on its own (each fsync passed on to the real one), read from the
// descriptor as the kernel knows it.
class FsyncedFiles {
 public:
  FsyncedFiles() : injected_(fsync_call, &note) {
    std::lock_guard lock(mu_);
    paths_.clear();
  }
  std::set<std::filesystem::path> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  static int note(int fd) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    {
      std::lock_guard lock(mu_);
      paths_.insert(std::move(path));
    }
    return ::fsync(fd);
  }
  static inline std::mutex mu_;
  static inline std::set<std::filesystem::path> paths_;
  Injected<FsyncCall> injected_;
};

}  // namespace playvane::client::fixture
