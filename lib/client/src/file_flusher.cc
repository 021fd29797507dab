#include "file_flusher.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "file_io.h"
#include "safe_paths.h"

namespace playvane::client {

std::atomic<SyncFsCall> syncfs_call{&::syncfs};
std::atomic<FsStatCall> fstatfs_call{&::fstatfs};
std::atomic<FsyncCall> fsync_call{&::fsync};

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
  if (const int err = fsync_retry(fd.get(), fsync_call.load())) return err;
  return fd.close();
}

// From this size on, a file closed before the last flush has its writeback started first: the disk
// then works on it while the builders go on. Below it, the call costs more than it saves.
constexpr std::uint64_t kStartWriteback = 1u << 20;

}  // namespace

// Not here: FUSE, whose syncfs reaches no daemon (virtiofs aside); NFS, SMB and 9p, where the
// server decides; overlay and the like, which pass it on to another file system; tmpfs, where an
// fsync costs nothing. ext2 and ext3 share ext4's number.
bool syncfs_writes_every_file(int folder) {
  struct statfs st {};
  if (fstatfs_call.load()(folder, &st) != 0) return false;
  switch (static_cast<std::uint32_t>(st.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

FileFlusher::FileFlusher(const std::filesystem::path& folder, Mode mode) : folder_(folder) {
  if (mode != Mode::OnceAtTheEnd) return;
  core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() && syncfs_writes_every_file(fd.get())) sync_fd_ = std::move(fd);
}

FileFlusher::~FileFlusher() { (void)finish(); }

void FileFlusher::record(int err, const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  if (err != 0 && !first_error_) first_error_ = io_error(err, path);
}

void FileFlusher::close_now(core::UniqueFd fd, const std::filesystem::path& path, std::uint64_t size) {
  // Advice only: the syncfs in finish() writes whatever it did not start.
  if (size >= kStartWriteback) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (const int err = fd.close()) record(err, path);
}

void FileFlusher::submit(core::UniqueFd fd, std::filesystem::path path, std::uint64_t size) {
  if (sync_fd_.valid()) return close_now(std::move(fd), path, size);
  std::unique_lock lock(mu_);
  if (idle_ == 0 && threads_.size() < kThreads) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // No new thread now: the ones running take the file. With none at all, it is flushed here.
      if (threads_.empty()) {
        lock.unlock();
        return record(flush_and_close(fd), path);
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
  if (sync_fd_.valid()) {
    const int err = syncfs_call.load()(sync_fd_.get()) != 0 ? errno : 0;
    // Made once: a finish() after the first (the destructor's) has nothing more to flush.
    sync_fd_.reset();
    record(err, folder_);
  }
  std::lock_guard lock(mu_);
  if (first_error_) return fail(*first_error_);
  return {};
}

}  // namespace playvane::client
