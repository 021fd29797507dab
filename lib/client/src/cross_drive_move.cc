#include "cross_drive_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "file_io.h"
#include "playvane/core/hash.h"

namespace playvane::client {

namespace {

// As the builder's: a bounded buffer whatever the file's size.
constexpr std::size_t kCopyBuffer = 1 << 20;

int copy_bytes(int from, int to) {
  const auto buffer = std::make_unique<char[]>(kCopyBuffer);
  while (true) {
    const ssize_t n = ::read(from, buffer.get(), kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int err = write_all(to, buffer.get(), static_cast<std::size_t>(n))) return err;
  }
}

}  // namespace

std::string cross_drive_temporary(std::string_view leaf) {
  // Hashed, so that a leaf near the longest name a folder takes still gives a name it takes.
  return ".playvane-copy-" + core::blake3_hex(leaf).substr(0, 16);
}

CrossDriveFailure move_across_drives(int src_dir, const std::string& src_leaf, int dst_dir, const std::string& dst_leaf) {
  // O_NONBLOCK: whatever stands in staging in place of a file (a pipe) must not hang the apply.
  UniqueFd from(::openat(src_dir, src_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from.valid()) return {errno, true};
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return {errno, true};
  if (!S_ISREG(st.st_mode)) return {EINVAL, true};

  const std::string temporary = cross_drive_temporary(dst_leaf);
  UniqueFd to;
  if (const int err = create_new_at(dst_dir, temporary.c_str(), 0600, to)) return {err, false};
  const auto give_up = [&](int err) {
    to.reset();
    ::unlinkat(dst_dir, temporary.c_str(), 0);
    return CrossDriveFailure{err, false};
  };
  // The staged mode, executable bit and all; the umask has no say, as over a rename.
  if (::fchmod(to.get(), st.st_mode & 07777) != 0) return give_up(errno);
  if (const int err = copy_bytes(from.get(), to.get())) return give_up(err);
  // Before the rename: a renamed but unflushed file can read back empty after a power loss.
  if (const int err = fsync_retry(to.get())) return give_up(err);
  to.reset();
  if (::renameat(dst_dir, temporary.c_str(), dst_dir, dst_leaf.c_str()) != 0) return give_up(errno);
  // The rename must be on the disk before the staged file goes: otherwise a power loss could keep
  // the removal and lose the rename, and the next apply, finding nothing staged, would skip a file
  // the game then lacks. Best effort, as atomic_write's: some file systems refuse to fsync a folder.
  fsync_retry(dst_dir);
  if (::unlinkat(src_dir, src_leaf.c_str(), 0) != 0 && errno != ENOENT) return {errno, true};
  return {};
}

}  // namespace playvane::client
