#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace playvane::client {

int write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

Result<std::optional<std::string>, int> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno);
  }
  std::string out;
  // Sized once from the length: manifest.json runs to tens of MB for a large build. A file that
  // grows meanwhile is still read to its end.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

int pread_exact(int fd, void* data, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return ENODATA;
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return 0;
}

int fsync_retry(int fd, int (*call)(int)) {
  while (call(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

mode_t with_execute_bits(mode_t mode, bool executable) {
  mode_t bits = mode & 07777 & ~mode_t{0111};
  if (executable) bits |= 0111;
  return bits;
}

int set_executable_bits(int fd, bool executable) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (::fchmod(fd, with_execute_bits(st.st_mode, executable)) != 0) return errno;
  return 0;
}

int make_dirs(const std::filesystem::path& dir) {
  // std::filesystem::create_directories uses mode 0o777 reduced by the umask.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec ? ec.value() : 0;
}

int create_new_at(int dir, const char* name, mode_t mode, core::UniqueFd& out) {
  // Most often nothing stands at the name (a fresh staging folder): the name is cleared only when
  // the exclusive create finds it taken, which saves a system call per file.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  out.reset(::openat(dir, name, kFlags, mode));
  if (out.valid()) return 0;
  if (errno != EEXIST) return errno;
  if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return errno;
  out.reset(::openat(dir, name, kFlags, mode));
  return out.valid() ? 0 : errno;
}


}  // namespace playvane::client
