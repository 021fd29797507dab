#include "atomic_temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace playvane::client {

namespace {

constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kRandomHexSize = 16;  // 64 bits: two writers never draw one name
// A name is drawn again when it is taken or when another launcher's clean-up removed it in the
// instant between its create and its lock; neither happens twice in a row in practice, so a few
// draws are plenty and the bound only keeps a broken file system from looping for ever.
constexpr int kCreateTries = 8;

std::string random_hex() {
  static const bool ready = sodium_init() >= 0;  // thread-safe; 1 when already set up
  (void)ready;
  unsigned char bytes[kRandomHexSize / 2];
  ::randombytes_buf(bytes, sizeof bytes);
  char hex[kRandomHexSize + 1];
  ::sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// flock, repeated while interrupted by a signal: 0 or an errno value.
int flock_retry(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The answers of a file system that keeps no flock locks (some network and FUSE drives).
bool no_locks_there(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == ENOLCK || err == ENOSYS || err == EINVAL;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string earlier_temporary_name(std::string_view leaf) {
  return std::filesystem::path(leaf).replace_extension("tmp").native();
}

// Removes one temporary of another write, if that write is over: see remove_abandoned_temporaries.
void remove_if_abandoned(int dir, const std::string& name) {
  struct stat seen {};
  if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
  // No writer makes anything but a regular file: a link (or a pipe, a socket, a device) under a
  // temporary's name was planted and is removed itself, never opened. A folder stays, as unlinkat
  // refuses it.
  if (!S_ISREG(seen.st_mode)) {
    (void)::unlinkat(dir, name.c_str(), 0);
    return;
  }
  core::UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) (void)::unlinkat(dir, name.c_str(), 0);  // made a link since
    return;
  }
  // Busy: a live writer's. Refused: this file system keeps no locks, and a writer there goes
  // unlocked, so its temporary cannot be told from an abandoned one.
  if (flock_retry(file.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Removed while holding the lock, and only if the name still leads to the file locked: a writer
  // lets go of its lock only once its temporary's name is gone (renamed or removed).
  struct stat locked {}, now {};
  if (::fstat(file.get(), &locked) != 0 || locked.st_nlink == 0) return;
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev != locked.st_dev || now.st_ino != locked.st_ino) return;
  (void)::unlinkat(dir, name.c_str(), 0);
}

}  // namespace

AtomicTempFile::AtomicTempFile(AtomicTempFile&& other) noexcept
    : dir_(other.dir_),
      name_(std::exchange(other.name_, {})),
      file_(std::move(other.file_)),
      held_(std::move(other.held_)) {}

AtomicTempFile& AtomicTempFile::operator=(AtomicTempFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = other.dir_;
    name_ = std::exchange(other.name_, {});
    file_ = std::move(other.file_);
    held_ = std::move(other.held_);
  }
  return *this;
}

int AtomicTempFile::create(int dir, std::string_view leaf, mode_t mode, AtomicTempFile& out) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int tries = 0; tries < kCreateTries; ++tries) {
    std::string name = std::string(leaf) + "." + random_hex() + std::string(kSuffix);
    core::UniqueFd fd(::openat(dir, name.c_str(), kFlags, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return errno;
    }
    AtomicTempFile made(dir, std::move(name), std::move(fd));  // removed again on every failure below
    if (const int err = flock_retry(made.fd(), LOCK_EX); err != 0 && !no_locks_there(err)) return err;
    struct stat st {};
    if (::fstat(made.fd(), &st) != 0) return errno;
    if (st.st_nlink == 0) {
      // Another launcher's clean-up took it for abandoned between the create and the lock, and
      // removed it: the name is no longer this write's.
      made.name_.clear();
      continue;
    }
    out = std::move(made);
    return 0;
  }
  return EEXIST;
}

int AtomicTempFile::close_for_writing() {
  held_.reset(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  if (!held_.valid()) return errno;
  return file_.close();
}

void AtomicTempFile::published() {
  name_.clear();
  file_.reset();
  held_.reset();
}

void AtomicTempFile::discard() {
  // The name goes first: once the lock is let go of, a clean-up may take whatever stands there.
  if (!name_.empty()) (void)::unlinkat(dir_, name_.c_str(), 0);
  name_.clear();
  file_.reset();
  held_.reset();
}

bool is_temporary_of(std::string_view name, std::string_view leaf) {
  if (name.size() != temporary_name_size(leaf)) return false;
  if (!name.starts_with(leaf) || name[leaf.size()] != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view random = name.substr(leaf.size() + 1, kRandomHexSize);
  return std::all_of(random.begin(), random.end(), is_lower_hex);
}

std::size_t temporary_name_size(std::string_view leaf) { return leaf.size() + 1 + kRandomHexSize + kSuffix.size(); }

void remove_abandoned_temporaries(int dir, std::string_view leaf) {
  if (const std::string earlier = earlier_temporary_name(leaf); earlier != leaf) {
    (void)::unlinkat(dir, earlier.c_str(), 0);  // EISDIR for a folder, which stays
  }
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), &::closedir);
  if (!listing) {
    ::close(listed);
    return;
  }
  // Collected first, removed after: the listing is never read while it changes under it.
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_temporary_of(entry->d_name, leaf)) found.emplace_back(entry->d_name);
  }
  for (const auto& name : found) remove_if_abandoned(dir, name);
}

}  // namespace playvane::client
