// The durable write sequence, used for every file whose loss or tearing would lose a game's
// state (library.json, install.json, manifest.json, staged.json):
//   1. remove what <name>.tmp beside the target holds (a temporary of a failed write, or a link
//      planted under its name, which is removed itself), then create it anew (exclusive, never
//      following a link; mode 0o666 before the umask);
//   2. write every byte;
//   3. fsync it, so that the rename below can never publish a name whose data is not yet on
//      the disk (after a crash a renamed but unflushed file can read back empty or zeroed);
//   4. close it and rename it over the target, which replaces the old file in one step;
//   5. fsync the folder, best effort, so that the rename itself survives a power loss.
// The launcher's own small files (settings, session, running games) skip steps 3 and 5.
// Chunk files skip step 3 (they are checked against their hash whenever they are used, and a
// damaged one is fetched again); rebuilt game files follow steps 2-3 in the staging folder and
// are renamed into the game folder when the update is applied.
#include "playvane/client/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "file_io.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

namespace {

// Two writers of one target would truncate and interleave in the one temporary file, and the
// rename could then publish a mix of both. Each target gets a mutex for the whole sequence.
// This is the only lock held across disk work, on purpose: it guards exactly that work.
class TargetLocks {
 public:
  class Guard {
   public:
    Guard(TargetLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      std::mutex* m = nullptr;
      {
        std::lock_guard lock(owner_.mu_);
        Entry& e = owner_.entries_[key_];
        ++e.users;
        m = &e.mutex;  // std::map nodes do not move
      }
      m->lock();
      held_ = m;
    }
    ~Guard() {
      held_->unlock();
      std::lock_guard lock(owner_.mu_);
      auto it = owner_.entries_.find(key_);
      if (--it->second.users == 0) owner_.entries_.erase(it);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    TargetLocks& owner_;
    std::string key_;
    std::mutex* held_ = nullptr;
  };

 private:
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

TargetLocks& target_locks() {
  static TargetLocks locks;
  return locks;
}

std::string lock_key(const fs::path& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  return (ec ? target : abs).lexically_normal().native();
}

void sync_parent_folder(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the data itself is already durable, and some file systems refuse a folder
  // fsync; the rename has happened either way.
  if (fd.valid()) (void)fsync_retry(fd.get());
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

Status<ClientError> write_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  TargetLocks::Guard guard(target_locks(), lock_key(target));
  const fs::path tmp = atomic_temp_path(target);
  UniqueFd fd;
  if (const int err = create_new_at(AT_FDCWD, tmp.c_str(), options.mode, fd)) return fail(io_error(err, tmp));
  if (options.mode != 0666) {
    // The umask may have narrowed a mode that is to be applied as given: set it before writing.
    // (Reading the umask would mean changing it, which races with other threads' file creation.)
    if (::fchmod(fd.get(), options.mode) != 0) return fail(io_error(errno, tmp));
  }
  if (const int err = write_all(fd.get(), bytes.data(), bytes.size())) return fail(io_error(err, tmp));
  if (options.flush) {
    if (const int err = fsync_retry(fd.get())) return fail(io_error(err, tmp));
  }
  if (const int err = fd.close()) return fail(io_error(err, tmp));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(io_error(errno, target));
  if (options.flush) sync_parent_folder(target);
  return {};
}

}  // namespace playvane::client
