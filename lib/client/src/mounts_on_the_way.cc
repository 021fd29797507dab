#include "mounts_on_the_way.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "playvane/client/game_dirs.h"
#include "safe_paths.h"

namespace playvane::client {

namespace fs = std::filesystem;

Result<MountsOnTheWay, ClientError> MountsOnTheWay::of(const fs::path& root) {
  MountsOnTheWay out;
  out.root_path_ = root;
  out.root_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.root_.valid()) {
    if (errno == ENOENT) return out;
    return fail(io_error(errno, root));
  }
  if (const int err = MountCheck::for_root(out.root_.get(), out.mounts_)) return fail(io_error(err, root));
  return out;
}

Result<std::optional<fs::path>, ClientError> MountsOnTheWay::first(std::string_view manifest_path) {
  if (!root_.valid()) return std::optional<fs::path>();
  // Each step is looked at from root by its relative path: every folder above it was already
  // found to be a real folder on root's mount, so the look goes nowhere else.
  for (std::size_t end = manifest_path.find('/');; end = manifest_path.find('/', end + 1)) {
    const bool leaf = end == std::string_view::npos;
    const std::string step(manifest_path.substr(0, end));
    if (!leaf && plain_folders_.contains(step)) continue;
    struct statx st {};
    if (::statx(root_.get(), step.c_str(), MountCheck::kStatxFlags, MountCheck::kStatxMask, &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<fs::path>();
      return fail(io_error(errno, join_manifest_path(root_path_, step)));
    }
    if (mounts_.is_mount(root_.get(), step.c_str(), st)) return std::optional(join_manifest_path(root_path_, step));
    if (leaf) return std::optional<fs::path>();
    if (!S_ISDIR(st.stx_mode)) return std::optional<fs::path>();
    plain_folders_.insert(step);
  }
}

}  // namespace playvane::client
