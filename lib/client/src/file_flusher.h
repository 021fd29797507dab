// Flushing finished files to disk side by side.
//
// An fsync mostly waits: for the disk, and for the file system's journal to commit. One after
// another, a build of many small files spends nearly all its time in that wait; many at once share
// the same commits. Builders hand each finished file over and go on with the next one; the file
// counts as on disk only once finish() has returned success.
//
// Threading: submit() may be called from any number of threads at once; finish() once, by the
// owner, after the last submit(). The flushing threads belong to the object, which is neither
// copied nor moved; the destructor waits for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/core/result.h"
#include "playvane/core/unique_fd.h"

namespace playvane::client {

class FileFlusher {
 public:
  FileFlusher() = default;
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;
  ~FileFlusher();

  // Takes over an open file that is complete (content and mode): it is fsynced and closed on a
  // flushing thread. Blocks while kMaxWaiting files wait, so open descriptors stay bounded.
  void submit(core::UniqueFd fd, std::filesystem::path path);
  // Waits until every submitted file is fsynced and closed. The first failure (Io naming the
  // file), or success when every file reached the disk.
  Status<ClientError> finish();

 private:
  struct Pending {
    core::UniqueFd fd;
    std::filesystem::path path;
  };
  void run();

  std::mutex mu_;
  std::condition_variable work_;   // a file waits, or no more will come
  std::condition_variable room_;   // the queue has room again
  std::deque<Pending> waiting_;
  bool closing_ = false;
  std::optional<ClientError> first_error_;
  std::vector<std::jthread> threads_;  // started as files arrive, at most kThreads
  std::size_t idle_ = 0;               // threads waiting for work
};

}  // namespace playvane::client
