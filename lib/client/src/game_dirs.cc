#include "playvane/client/game_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "file_io.h"
#include "playvane/core/hash.h"
#include "playvane/core/manifest.h"
#include "playvane/core/text.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

Result<GameDirs, ClientError> game_dirs(const fs::path& library_root, std::string_view slug) {
  // Every folder of a game is named by its slug, and the installer deletes whole download
  // folders: a slug like ".." must never reach this arithmetic.
  if (!core::is_valid_slug(slug)) {
    return fail(ClientError::integrity("invalid game slug " + core::quoted(slug)));
  }
  const std::string name(slug);
  return GameDirs{library_root / "games" / name, library_root / "downloading" / name,
                  library_root / "state" / name};
}

namespace {

std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

}  // namespace

std::string new_library_id(const fs::path& library_root) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const unsigned __int128 nanos = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  const std::string seed = lossy_utf8(library_root.native()) + "|" + u128_decimal(nanos) + "|" +
                           std::to_string(static_cast<long long>(::getpid()));
  return core::blake3_hex(seed).substr(0, 16);
}

fs::path join_manifest_path(const fs::path& root, std::string_view manifest_path) {
  fs::path out = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = manifest_path.find('/', start);
    const std::string_view component = manifest_path.substr(start, slash - start);
    out /= fs::path(std::string(component));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

int check_no_links(const fs::path& root, std::string_view manifest_path) {
  ParentDir parent;
  if (const int err = open_parent(root, manifest_path, false, parent)) return err;
  struct stat st {};
  if (::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return S_ISLNK(st.st_mode) ? ELOOP : 0;
}

fs::path discarded_download_dir(const GameDirs& dirs) {
  fs::path aside = dirs.download_dir;
  aside += ".discarded";
  return aside;
}

Status<ClientError> remove_path(const fs::path& path) {
  std::error_code ec;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // remove_all removes links as links and never descends through them, the path itself
    // included when it is a link to a folder.
    fs::remove_all(path, ec);
  } else if (::unlink(path.c_str()) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(io_error(ec.value(), path));
  return {};
}

void prune_empty_dirs(const fs::path& root_in, std::string_view manifest_path) {
  // "/lib/" and "/lib" are the same root; compare without the trailing separator.
  const fs::path root =
      root_in.has_relative_path() && !root_in.has_filename() ? root_in.parent_path() : root_in;
  fs::path current = join_manifest_path(root, manifest_path);
  while (current.has_parent_path()) {
    fs::path parent = current.parent_path();
    if (parent == current || parent == root) return;
    // Only folders strictly inside root: root's components must be a prefix of parent's.
    auto r = root.begin();
    auto p = parent.begin();
    for (; r != root.end() && p != parent.end(); ++r, ++p) {
      if (*r != *p) return;
    }
    if (r != root.end()) return;
    // A folder already gone (an earlier removal cut short) counts as removed: its parents may
    // still be empty.
    if (::rmdir(parent.c_str()) != 0 && errno != ENOENT) return;
    current = std::move(parent);
  }
}

}  // namespace playvane::client
