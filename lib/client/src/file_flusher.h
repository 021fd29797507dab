// Flushing finished files to disk side by side, or all of them with one call at the end.
//
// An fsync mostly waits: for the disk, and for the file system's journal to commit. One after
// another, a build of many small files spends nearly all its time in that wait; many at once share
// the same commits. Builders hand each finished file over and go on with the next one; the file
// counts as on disk only once finish() has returned success.
//
// For tens of thousands of small files even side by side fsyncs cost several times the writing
// (each one takes the file's inode, and without a journal its folder's, to disk on its own, with
// the kernel's locks on them). A flusher made for one flush of the file system closes each file
// at once and flushes them all in finish() with one syncfs; the price is that everything else
// dirty on that file system is written too (bench/README.md has the figures that chose between
// the two).
//
// That one flush is taken only on a local block file system whose syncfs writes every dirty
// file and commits it as an fsync would (ext2/3/4, XFS, Btrfs, F2FS). Elsewhere a syncfs can
// succeed with the files not on disk: FUSE passes it to no daemon (virtiofs aside), so a game
// library on ntfs-3g, sshfs or bindfs never hears of it, and network, overlay and memory file
// systems make their own rules. There, and wherever the file system cannot be told, every file
// is fsynced on its own, as for any other build.
//
// Threading: submit() may be called from any number of threads at once; finish() once, by the
// owner, after the last submit(). The flushing threads belong to the object, which is neither
// copied nor moved; the destructor waits for them.
#pragma once

#include <sys/vfs.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

// The call that flushes a whole file system (::syncfs). A test puts in its place one that fails
// as a disk would, before any build starts.
using SyncFsCall = int (*)(int fd);
extern std::atomic<SyncFsCall> syncfs_call;
// The call that tells which file system holds the folder (::fstatfs): a test's temporary folder
// may be on any, so a test puts in its place one that reports the type it needs.
using FsStatCall = int (*)(int fd, struct statfs* out);
extern std::atomic<FsStatCall> fstatfs_call;
// The call that flushes one file (::fsync), for a test to see which files were flushed one by one.
using FsyncCall = int (*)(int fd);
extern std::atomic<FsyncCall> fsync_call;

// Whether the open folder's file system is a local block one whose syncfs starts and waits for the
// writeback of every dirty file, then commits (journal, log, transaction or checkpoint) with the
// disk's cache flushed: what an fsync of each file, and of each folder, would have given (ext2/3/4,
// XFS, Btrfs, F2FS). False when it cannot be told.
bool syncfs_writes_every_file(int folder);

// Whether a set of new files suits one syncfs at the end rather than an fsync each: when its small
// files are many beside its bytes. The syncfs also writes whatever else is dirty on that file
// system, above all the chunks a job stored (up to the build's size again), while on this kind of
// machine an fsync of a small file costs about as much as writing kFsyncWorth (bench/README.md):
// the 64 large files and the game-like mix keep their fsyncs, a build of tens of thousands of
// small files flushes once. A handful of fsyncs costs less than writing out what other programs
// left dirty. Asked for, not promised: the flusher keeps an fsync per file unless the folder is on
// a local block file system whose syncfs writes every file.
class FlushSizes {
 public:
  void add(std::uint64_t size) {
    bytes_ += size;
    if (size < kSmallFile) ++small_;
  }
  bool suit_one_flush() const { return small_ >= kFewFiles && small_ * kFsyncWorth >= bytes_; }

 private:
  static constexpr std::uint64_t kSmallFile = 64u << 10;
  static constexpr std::uint64_t kFsyncWorth = 256u << 10;
  static constexpr std::uint64_t kFewFiles = 256;

  std::uint64_t bytes_ = 0;
  std::uint64_t small_ = 0;
};

class FileFlusher {
 public:
  enum class Mode {
    EachFile,      // every file is fsynced on its own
    OnceAtTheEnd,  // one syncfs of the folder's file system at the end, where it writes every file
  };

  FileFlusher() = default;  // EachFile
  // With OnceAtTheEnd, `folder` (which will hold the files) is opened here, before any file is
  // written: syncfs reports a writeback error only when it came after its descriptor was opened.
  // When it cannot be opened, or its file system is not one whose syncfs writes every file,
  // every file is fsynced on its own.
  FileFlusher(const std::filesystem::path& folder, Mode mode);
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;
  ~FileFlusher();

  // Takes over an open file of `size` bytes that is complete (content and mode). Fsynced and
  // closed on a flushing thread, or, with one flush at the end, closed here, a large file after
  // its writeback has been started. Blocks while kMaxWaiting files wait, so open descriptors
  // stay bounded.
  void submit(core::UniqueFd fd, std::filesystem::path path, std::uint64_t size);
  // Waits until every submitted file is on disk and closed. The first failure (Io naming the
  // file, or the folder when the last flush failed), or success when every file reached the disk.
  Status<ClientError> finish();

 private:
  struct Pending {
    core::UniqueFd fd;
    std::filesystem::path path;
  };
  void run();
  void close_now(core::UniqueFd fd, const std::filesystem::path& path, std::uint64_t size);
  void record(int err, const std::filesystem::path& path);

  std::filesystem::path folder_;  // with one flush at the end: the folder whose file system it is
  core::UniqueFd sync_fd_;        // valid: one flush at the end, not yet made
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
