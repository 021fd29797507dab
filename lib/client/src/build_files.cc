#include "playvane/client/build_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <tbb/enumerable_thread_specific.h>

#include "file_flusher.h"
#include "file_io.h"
#include "folder_cache.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/byte_buffer.h"
#include "playvane/core/hash.h"
#include "playvane/core/parallel.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

namespace {

// Output goes out in 1 MiB writes: few system calls, and a bounded buffer per worker.
constexpr std::size_t kWriteBuffer = 1u << 20;
// Every 8 MiB written, the disk is told to start on them: a large file is then mostly on disk by
// the time it is flushed, and the disk works while the builder still writes.
constexpr std::uint64_t kWritebackStep = 8u << 20;

// Sources are opened non-blocking: a named pipe put where a chunk or an installed file should be
// would otherwise hang the build, and the job with it, while it holds the game lock. For a regular
// file the flag changes nothing; a pipe then fails its read or its hash like any bad source.
// No source is read through a link: a link in their place counts as a bad source.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;

// The staging folder is made first when the build may flush once: the descriptor that the
// syncfs goes through, and whose file system decides, must be open before any file is written.
FileFlusher::Mode flusher_mode(const fs::path& staging_dir, const std::vector<core::FileEntry>& files) {
  FlushSizes sizes;
  for (const auto& f : files) sizes.add(f.size);
  if (!sizes.suit_one_flush()) return FileFlusher::Mode::EachFile;
  (void)make_dirs(staging_dir);  // a failure shows when the folder is opened
  return FileFlusher::Mode::OnceAtTheEnd;
}

struct Shared {
  Shared(const BuildFolders& f, const std::vector<core::FileEntry>& files, const ReuseMap& r, BuildProgress& p,
         const CancelFlag& c)
      : folders(f),
        reuse(r),
        progress(p),
        cancel(c),
        staging_folders(f.staging_dir, true),
        chunk_dir(::open(f.chunk_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        flusher(f.staging_dir, flusher_mode(f.staging_dir, files)) {}

  const BuildFolders& folders;
  const ReuseMap& reuse;
  BuildProgress& progress;
  const CancelFlag& cancel;
  // Chunks that this job fetched, checked in memory and stored itself: reading one back needs no
  // second hash. Empty: every stored chunk is checked.
  std::function<bool(const std::string&)> checked_this_job;
  // Each staging folder is reached once per attempt, not once per file: with many small files
  // the walk from the root was most of a file's system calls.
  FolderCache staging_folders;
  // Chunks are opened relative to their folder, without resolving its whole path each time; when
  // it cannot be opened here, by their full path as before (and that open reports the error).
  UniqueFd chunk_dir;
  FileFlusher flusher;            // built files go to disk side by side, or all at once
  std::mutex mu;                  // guards failed
  std::set<std::string> failed;   // chunks to fetch before the next attempt
  std::atomic<bool> stop{false};  // set by the first hard failure

  void add_failed(const std::string& hash) {
    std::lock_guard lock(mu);
    failed.insert(hash);
  }
  bool has_failed(const std::string& hash) {
    std::lock_guard lock(mu);
    return failed.contains(hash);
  }
};

// What one builder keeps from file to file. Taken anew for each file, these cost an allocation
// whose pages faulted in (and, for a chunk, were cleared first): with many files, more than the
// copying itself, and the page faults of all builders queued on the process's one memory map.
struct BuilderBuffers {
  core::ByteBuffer chunk;   // the chunk being copied, as read
  core::ByteBuffer output;  // kWriteBuffer bytes: output waiting to be written
};

class BufferedWriter {
 public:
  BufferedWriter(int fd, core::ByteBuffer& area) : fd_(fd), area_(area) {}

  int write(const std::uint8_t* p, std::size_t n) {
    if (used_ + n > kWriteBuffer) {
      if (const int err = flush()) return err;
    }
    if (n >= kWriteBuffer) return put(p, n);
    std::memcpy(area_.first(kWriteBuffer).data() + used_, p, n);
    used_ += n;
    return 0;
  }
  int flush() {
    if (used_ == 0) return 0;
    const int err = put(area_.first(kWriteBuffer).data(), used_);
    used_ = 0;
    return err;
  }

 private:
  int put(const std::uint8_t* p, std::size_t n) {
    if (const int err = write_all(fd_, p, n)) return err;
    written_ += n;
    if (written_ - started_ >= kWritebackStep) {
      // Advice only: a file system without it still gets everything from the fsync.
      (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                              SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return 0;
  }

  int fd_;
  core::ByteBuffer& area_;  // the builder's: a file of 200 bytes touches one page of it
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // written up to here has been handed to the disk
};

enum class Source { Ok, GiveUp };

// The stored chunk file, checked against its hash. A file that no longer matches (a crash can
// leave a renamed but never flushed chunk zero-filled) would otherwise fail every later install
// of this game: it is recorded as failed *before* it is deleted, so that a sibling worker that
// then finds no file knows the chunk is on its way.
Result<Source, ClientError> read_stored(int fd, const fs::path& path, const core::ChunkRef& chunk,
                                        core::ByteBuffer& buffer, std::span<const std::uint8_t>& bytes,
                                        Shared& shared) {
  const bool checked = shared.checked_this_job && shared.checked_this_job(chunk.hash);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error(errno, path));
  bool good = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == chunk.size;
  if (good) {
    const std::span<std::uint8_t> into = buffer.first(chunk.size);
    bytes = into;
    if (const int err = pread_exact(fd, into.data(), into.size(), 0)) {
      if (err != ENODATA) return fail(io_error(err, path));
      good = false;
    }
  }
  if (good && (checked || core::blake3_hex(bytes) == chunk.hash)) return Source::Ok;
  shared.add_failed(chunk.hash);
  (void)::unlink(path.c_str());
  return Source::GiveUp;
}

// A range of an installed file. Any failure here is soft: the installed file may have changed
// since the plan was made, and the chunk can still be fetched.
Source read_reused(const core::ChunkSource& src, const core::ChunkRef& chunk, std::map<std::string, UniqueFd>& open,
                   core::ByteBuffer& buffer, std::span<const std::uint8_t>& bytes, const fs::path& install_dir) {
  // A range of another length cannot hold the chunk; reading it first would only cost memory
  // (up to 4 GiB for a size read back from a damaged manifest.json).
  if (src.size != chunk.size) return Source::GiveUp;
  auto it = open.find(src.path);
  if (it == open.end()) {
    ParentDir parent;
    if (open_parent(install_dir, src.path, false, parent) != 0) return Source::GiveUp;
    UniqueFd fd(::openat(parent.fd.get(), parent.leaf.c_str(), kReadFlags));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Source::GiveUp;
    it = open.emplace(src.path, std::move(fd)).first;
  }
  const std::span<std::uint8_t> into = buffer.first(src.size);
  bytes = into;
  if (pread_exact(it->second.get(), into.data(), into.size(), src.offset) != 0) return Source::GiveUp;
  if (core::blake3_hex(bytes) != chunk.hash) return Source::GiveUp;
  return Source::Ok;
}

// One file. Success means built or given up softly; the error is a hard failure.
Status<ClientError> build_file(const core::FileEntry& entry, Shared& shared, BuilderBuffers& buffers) {
  if (shared.cancel.is_cancelled()) return fail(ClientError::cancelled());
  const fs::path out = join_manifest_path(shared.folders.staging_dir, entry.path);
  // The output is always a new file of ours, made in folders reached without following a link:
  // whatever stands at its name (a file of an earlier attempt, a link) is removed first.
  CachedParent parent;
  if (const int err = shared.staging_folders.open(entry.path, parent)) return fail(path_error(err, out));
  UniqueFd fd;
  if (const int err = create_new_at(parent.fd, parent.leaf.c_str(), 0666, fd)) return fail(io_error(err, out));

  BufferedWriter writer(fd.get(), buffers.output);
  core::Blake3Hasher hasher;
  std::map<std::string, UniqueFd> sources;  // reuse files opened for this output file
  std::span<const std::uint8_t> bytes;      // the current chunk's, in buffers.chunk
  // After the first bad chunk the file is given up, but its remaining chunks are still checked
  // (not written): every bad range is then fetched before the next attempt. Stopping at the first
  // one would find one more bad range per attempt, and a file with three changed ranges (or a
  // repair of a file damaged in several places) could never be rebuilt in two attempts.
  bool given_up = false;

  for (const auto& chunk : entry.chunks) {
    const fs::path stored = shared.folders.chunk_dir / chunk.hash;
    UniqueFd chunk_fd(shared.chunk_dir.valid() ? ::openat(shared.chunk_dir.get(), chunk.hash.c_str(), kReadFlags)
                                               : ::open(stored.c_str(), kReadFlags));
    Source got = Source::Ok;
    if (chunk_fd.valid()) {
      auto read = read_stored(chunk_fd.get(), stored, chunk, buffers.chunk, bytes, shared);
      if (!read) return fail(std::move(read).error());
      got = *read;
    } else if (errno == ELOOP) {
      // A link in place of a stored chunk: removed (the link itself) and fetched again.
      shared.add_failed(chunk.hash);
      (void)::unlink(stored.c_str());
      got = Source::GiveUp;
    } else if (errno != ENOENT) {
      return fail(io_error(errno, stored));
    } else if (auto src = shared.reuse.find(chunk.hash); src != shared.reuse.end()) {
      got = read_reused(src->second, chunk, sources, buffers.chunk, bytes, shared.folders.install_dir);
    } else if (shared.has_failed(chunk.hash)) {
      // Another worker found the stored copy damaged and deleted it during this attempt.
      got = Source::GiveUp;
    } else {
      return fail(ClientError::integrity("chunk " + chunk.hash + " has no source"));
    }
    if (got == Source::GiveUp) {
      shared.add_failed(chunk.hash);
      if (!given_up) {
        given_up = true;
        fd.reset();
        (void)::unlinkat(parent.fd, parent.leaf.c_str(), 0);
      }
    }
    if (given_up) continue;
    hasher.update(bytes);
    if (const int err = writer.write(bytes.data(), bytes.size())) return fail(io_error(err, out));
    shared.progress.add(chunk.size);
  }
  if (given_up) return {};

  if (const int err = writer.flush()) return fail(io_error(err, out));
  const std::string actual = hasher.finish_hex();
  if (actual != entry.hash) {
    return fail(ClientError::integrity(entry.path + " rebuilt with hash " + actual + ", expected " + entry.hash));
  }
  // The mode is set before the flush so that it reaches the disk with the content. A new file
  // made with 0666 has no execute bit whatever the umask, so only an executable one needs it.
  if (entry.executable) {
    if (const int err = set_executable_bits(fd.get(), true)) return fail(io_error(err, out));
  }
  shared.flusher.submit(std::move(fd), out, entry.size);
  return {};
}

// One file on any worker: a hard failure stops the others before their next file and is kept
// (the first one wins).
void build_one(const core::FileEntry& entry, Shared& shared, BuilderBuffers& buffers, std::mutex& error_mu,
               std::optional<ClientError>& first_error) {
  if (shared.stop.load(std::memory_order_relaxed)) return;
  Status<ClientError> built;
  try {
    built = build_file(entry, shared, buffers);
  } catch (const std::bad_alloc&) {
    built = fail(ClientError::from_errno(ENOMEM));
  } catch (...) {
    built = fail(ClientError::integrity("build task panicked"));
  }
  if (!built) {
    shared.stop.store(true, std::memory_order_relaxed);
    std::lock_guard lock(error_mu);
    if (!first_error) first_error = std::move(built).error();
  }
}

// The failed chunks once every built file is on disk, or the first hard failure.
Result<std::set<std::string>, ClientError> outcome(Shared& shared, std::optional<ClientError>& first_error) {
  auto flushed = shared.flusher.finish();
  if (first_error) return fail(std::move(*first_error));
  if (!flushed) return fail(std::move(flushed).error());
  return std::move(shared.failed);
}

}  // namespace

Result<std::set<std::string>, ClientError> build_files(const BuildFolders& folders,
                                                       const std::vector<core::FileEntry>& files,
                                                       const ReuseMap& reuse, BuildProgress& progress,
                                                       const CancelFlag& cancel) {
  Shared shared(folders, files, reuse, progress, cancel);
  std::mutex error_mu;
  std::optional<ClientError> first_error;
  tbb::enumerable_thread_specific<BuilderBuffers> buffers;  // one set per pool thread, for this call
  core::parallel_each(files.size(),
                      [&](std::size_t i) { build_one(files[i], shared, buffers.local(), error_mu, first_error); });
  return outcome(shared, first_error);
}

struct ReadyBuild::State {
  State(const BuildFolders& f, const std::vector<core::FileEntry>& fs, const ReuseMap& r, BuildProgress& p,
        const CancelFlag& c)
      : files(fs), shared(f, fs, r, p, c) {}

  const std::vector<core::FileEntry>& files;
  Shared shared;
  // Awaited chunk -> its slot; fixed after construction, so looked up without a lock.
  std::unordered_map<std::string, std::size_t> slot_of;
  std::unique_ptr<std::atomic<bool>[]> stored;  // per slot: fetched, checked and stored by this job
  std::vector<std::vector<std::size_t>> users;  // per slot: one file index per use of the chunk
  std::unique_ptr<std::atomic<std::size_t>[]> awaiting;  // per file: uses of chunks not yet stored

  std::mutex mu;  // guards ready and no_more
  std::condition_variable wake;
  std::deque<std::size_t> ready;  // files whose chunks are all at hand, in the order they got so
  bool no_more = false;
  std::vector<std::jthread> builders;

  std::mutex error_mu;
  std::optional<ClientError> first_error;

  void make_ready(std::size_t file) {
    {
      std::lock_guard lock(mu);
      ready.push_back(file);
    }
    wake.notify_one();
  }

  // Tells the builders that no file will become ready any more: each ends once the ready ones are
  // taken. False when they were told before.
  bool no_more_files() {
    {
      std::lock_guard lock(mu);
      if (no_more) return false;
      no_more = true;
    }
    wake.notify_all();
    return true;
  }

  void run() {
    BuilderBuffers buffers;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !ready.empty() || no_more; });
      if (ready.empty()) return;
      const std::size_t file = ready.front();
      ready.pop_front();
      lock.unlock();
      build_one(files[file], shared, buffers, error_mu, first_error);
      lock.lock();
    }
  }
};

ReadyBuild::ReadyBuild(const BuildFolders& folders, const std::vector<core::FileEntry>& files, const ReuseMap& reuse,
                       BuildProgress& progress, const CancelFlag& cancel,
                       const std::vector<core::ChunkDownload>& awaited)
    : state_(std::make_unique<State>(folders, files, reuse, progress, cancel)) {
  State& s = *state_;
  s.slot_of.reserve(awaited.size());
  for (const auto& d : awaited) s.slot_of.emplace(d.hash, s.slot_of.size());
  s.stored = std::make_unique<std::atomic<bool>[]>(s.slot_of.size());
  s.users.resize(s.slot_of.size());
  s.awaiting = std::make_unique<std::atomic<std::size_t>[]>(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::size_t n = 0;
    for (const auto& c : files[i].chunks) {
      if (auto it = s.slot_of.find(c.hash); it != s.slot_of.end()) {
        s.users[it->second].push_back(i);
        ++n;
      }
    }
    s.awaiting[i].store(n, std::memory_order_relaxed);
    if (n == 0) s.ready.push_back(i);
  }
  s.shared.checked_this_job = [&s](const std::string& hash) {
    const auto it = s.slot_of.find(hash);
    return it != s.slot_of.end() && s.stored[it->second].load(std::memory_order_acquire);
  };
  // As many builders as cores: building is hashing and copying, and the flushes wait elsewhere.
  const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 64);
  try {
    for (std::size_t t = 0; t < n; ++t) s.builders.emplace_back([&s] { s.run(); });
  } catch (const std::system_error&) {
    // Fewer builders than cores; finish() builds on the caller's thread when none started.
  } catch (...) {
    // The builders already started wait for a "no more" that finish() would have given: without
    // it, unwinding would join them for good while the job holds the game lock. No file is built
    // for a build that never came to be.
    s.shared.stop.store(true, std::memory_order_relaxed);
    s.no_more_files();
    s.builders.clear();
    throw;
  }
}

ReadyBuild::~ReadyBuild() { (void)finish(); }

void ReadyBuild::chunk_stored(const std::string& hash) {
  State& s = *state_;
  const auto it = s.slot_of.find(hash);
  if (it == s.slot_of.end() || s.stored[it->second].exchange(true, std::memory_order_acq_rel)) return;
  for (const std::size_t file : s.users[it->second]) {
    if (s.awaiting[file].fetch_sub(1, std::memory_order_acq_rel) == 1) s.make_ready(file);
  }
}

bool ReadyBuild::failed() const { return state_->shared.stop.load(std::memory_order_relaxed); }

void ReadyBuild::abandon() { state_->shared.stop.store(true, std::memory_order_relaxed); }

Result<std::set<std::string>, ClientError> ReadyBuild::finish() {
  State& s = *state_;
  if (!s.no_more_files()) return std::set<std::string>{};  // finished before
  if (s.builders.empty()) s.run();
  s.builders.clear();  // joins: the builders take every ready file first
  for (std::size_t i = 0; i < s.files.size(); ++i) {
    // A file still waiting for a chunk was never built: that chunk never arrived.
    if (s.awaiting[i].load(std::memory_order_acquire) != 0 && !s.shared.stop.load(std::memory_order_relaxed)) {
      s.shared.stop.store(true, std::memory_order_relaxed);
      std::lock_guard lock(s.error_mu);
      if (!s.first_error) s.first_error = ClientError::integrity("chunk of " + s.files[i].path + " was never stored");
    }
  }
  return outcome(s.shared, s.first_error);
}

}  // namespace playvane::client
