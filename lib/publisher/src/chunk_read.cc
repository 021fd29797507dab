#include "chunk_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <system_error>

#include "playvane/core/hash.h"
#include "playvane/core/unique_fd.h"
#include "url_text.h"

namespace playvane::publisher {
namespace {

using core::MessageError;

MessageError changed_error(const std::string& path) {
  return MessageError(path + " changed after it was scanned; publish the build again");
}

}  // namespace

Result<std::vector<std::uint8_t>, MessageError> read_scanned_chunk(const std::filesystem::path& disk,
                                                                   const core::FileEntry& entry, std::uint64_t offset,
                                                                   std::uint32_t size, std::string_view hash) {
  // O_NONBLOCK: a path that has become a FIFO since the scan must not block this worker; it
  // changes nothing for a regular file.
  const core::UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(changed_error(entry.path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size ||
      offset + size > entry.size) {
    return fail(changed_error(entry.path));
  }

  std::vector<std::uint8_t> plain(size);
  std::size_t done = 0;
  while (done < plain.size()) {
    const ssize_t n = ::pread(fd.get(), plain.data() + done, plain.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(MessageError(std::system_category().message(errno)).context("cannot read " + lossy_utf8(disk.native())));
    }
    if (n == 0) return fail(changed_error(entry.path));  // cut short since it was looked at
    done += static_cast<std::size_t>(n);
  }
  // What was read is what will be sent, so a change made at any moment before this point shows.
  if (core::blake3_hex(std::span<const std::uint8_t>(plain)) != hash) return fail(changed_error(entry.path));
  return plain;
}

}  // namespace playvane::publisher
