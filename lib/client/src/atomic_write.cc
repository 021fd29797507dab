// The durable write sequence, used for every file whose loss or tearing would lose a game's
// state (library.json, install.json, manifest.json, staged.json) and for the launcher's own:
//   1. open the target's folder and clear it of what unfinished writes of the target left there
//      (remove_abandoned_temporaries: temporaries whose writer is gone, links planted under their
//      names, and earlier versions' <stem>.tmp);
//   2. create a temporary of this write's own, <name>.<16 random hex>.tmp (exclusive, never
//      following a link, mode 0o666 before the umask), and flock it: the lock tells the next
//      writes that this one is alive, until the rename;
//   3. write every byte;
//   4. fsync it, so that the rename below can never publish a name whose data is not yet on
//      the disk (after a crash a renamed but unflushed file can read back empty or zeroed);
//   5. close it and rename it over the target, which replaces the old file in one step, then let
//      go of the lock;
//   6. fsync the folder, best effort, so that the rename itself survives a power loss.
// A failure anywhere after step 2 removes the temporary (before letting go of its lock), and the
// target stays as it was. create_atomic puts the temporary in place at step 5 only where nothing
// stands at the target's name (renameat2 with RENAME_NOREPLACE, or a hard link where a drive
// refuses that flag).
// Two launchers writing one file never share a temporary: each write's rename publishes its own
// whole bytes, and the last rename wins.
// The launcher's own small files (settings, session, running games) skip steps 4 and 6.
// Chunk files skip step 4 (they are checked against their hash whenever they are used, and a
// damaged one is fetched again); rebuilt game files follow steps 3-4 in the staging folder and
// are renamed into the game folder when the update is applied.
#include "playvane/client/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "atomic_temp_file.h"
#include "file_io.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

namespace {

// Writes of one target from one process go one at a time: each target gets a mutex for the whole
// sequence, so that a write asked for after another has begun never lands before it.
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

// Best effort: the data itself is already durable, and some file systems refuse a folder fsync;
// the rename has happened either way.
void sync_folder(int dir) { (void)fsync_retry(dir); }

// A temporary written whole and closed, still locked, beside its target.
struct WrittenTemporary {
  UniqueFd folder;  // declared before `temporary`, which borrows it
  std::string leaf;
  AtomicTempFile temporary;
};

// Steps 1-3: every error names the target, the file the caller asked for (the temporary's random
// name means nothing to a player, and it is gone by then).
Result<WrittenTemporary, ClientError> write_temporary(const fs::path& target, std::string_view bytes,
                                                      const AtomicWriteOptions& options) {
  WrittenTemporary out;
  out.leaf = target.filename().native();
  if (out.leaf.empty() || out.leaf == "." || out.leaf == "..") return fail(io_error(EISDIR, target));
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  out.folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.folder.valid()) return fail(io_error(errno, folder));
  remove_abandoned_temporaries(out.folder.get(), out.leaf);
  AtomicTempFile& temp = out.temporary;
  if (const int err = AtomicTempFile::create(out.folder.get(), out.leaf, options.mode, temp)) {
    return fail(io_error(err, target));
  }
  if (options.mode != 0666) {
    // The umask may have narrowed a mode that is to be applied as given: set it before writing.
    // (Reading the umask would mean changing it, which races with other threads' file creation.)
    if (::fchmod(temp.fd(), options.mode) != 0) return fail(io_error(errno, target));
  }
  if (const int err = write_all(temp.fd(), bytes.data(), bytes.size())) return fail(io_error(err, target));
  if (options.flush) {
    if (const int err = fsync_retry(temp.fd())) return fail(io_error(err, target));
  }
  if (const int err = temp.close_for_writing()) return fail(io_error(err, target));
  return out;
}

bool refuses_the_flag(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }
bool has_no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS; }

// Puts the temporary in place under the target's name unless something stands there: 0, EEXIST
// when something does (the temporary then stays to be discarded), or another errno value.
int put_in_place_if_absent(WrittenTemporary& written) {
  const int dir = written.folder.get();
  const char* temp = written.temporary.name().c_str();
  const char* leaf = written.leaf.c_str();
  if (::renameat2(dir, temp, dir, leaf, RENAME_NOREPLACE) == 0) {
    written.temporary.published();
    return 0;
  }
  if (!refuses_the_flag(errno)) return errno;
  // Some FUSE drives refuse the flag. A hard link never replaces a name either; the temporary's
  // own name is removed after it.
  if (::linkat(dir, temp, dir, leaf, 0) == 0) {
    written.temporary.discard();
    return 0;
  }
  if (!has_no_hard_links(errno)) return errno;
  // FAT and exFAT have no hard links: a look, then a plain rename. Only here may two writers
  // creating one file at the very same instant replace one another (one process's writers are
  // still ordered by the target's mutex).
  struct stat st {};
  if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  if (::renameat(dir, temp, dir, leaf) != 0) return errno;
  written.temporary.published();
  return 0;
}

}  // namespace

Status<ClientError> write_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  TargetLocks::Guard guard(target_locks(), lock_key(target));
  auto written = write_temporary(target, bytes, options);
  if (!written) return fail(std::move(written).error());
  const int dir = written->folder.get();
  if (::renameat(dir, written->temporary.name().c_str(), dir, written->leaf.c_str()) != 0) {
    return fail(io_error(errno, target));  // the temporary is removed as `written` goes
  }
  written->temporary.published();
  if (options.flush) sync_folder(dir);
  return {};
}

Result<bool, ClientError> create_atomic(const fs::path& target, std::string_view bytes,
                                        const AtomicWriteOptions& options) {
  TargetLocks::Guard guard(target_locks(), lock_key(target));
  auto written = write_temporary(target, bytes, options);
  if (!written) return fail(std::move(written).error());
  if (const int err = put_in_place_if_absent(*written)) {
    if (err == EEXIST) return false;
    return fail(io_error(err, target));
  }
  if (options.flush) sync_folder(written->folder.get());
  return true;
}

}  // namespace playvane::client
