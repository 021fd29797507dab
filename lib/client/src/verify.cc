#include "playvane/client/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>

#include "file_io.h"
#include "playvane/client/state_files.h"
#include "playvane/core/hash.h"
#include "playvane/core/parallel.h"
#include "safe_paths.h"
#include "tree_walk.h"

namespace playvane::client {

namespace fs = std::filesystem;

namespace {

// Reports go out every 8 MiB of a file. Reads are smaller so that each block is hashed while it
// is still in the cache it was just copied into.
constexpr std::size_t kReportStep = 8u * 1024 * 1024;
constexpr std::size_t kReadBlock = 1u * 1024 * 1024;

}  // namespace

Result<FileCheck, ClientError> verify_file(const core::FileEntry& entry, VerifyContext& ctx) {
  if (ctx.cancel.is_cancelled()) return fail(ClientError::cancelled());
  const fs::path path = join_manifest_path(ctx.install_dir, entry.path);
  // Links are not followed, on the way or at the path: the game's files are regular files inside
  // install_dir, and anything else there (a folder, a link, a pipe, a file where a folder should
  // be) is bad, so that a repair replaces it.
  ParentDir parent;
  if (const int err = open_parent(ctx.install_dir, entry.path, false, parent)) {
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return FileCheck::Bad;
    return fail(io_error(err, path));
  }
  struct stat st {};
  if (::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return FileCheck::Bad;
    return fail(io_error(errno, path));
  }
  if (!S_ISREG(st.st_mode)) return FileCheck::Bad;
  // Non-blocking: should a named pipe replace the file after the check above, the open would
  // otherwise hang, and the job with it, while it holds the game lock.
  UniqueFd fd(::openat(parent.fd.get(), parent.leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return FileCheck::Bad;
    return fail(io_error(errno, path));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(errno, path));
  if (!S_ISREG(st.st_mode)) return FileCheck::Bad;
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return FileCheck::Bad;
  if (entry.size == 0) return core::blake3_hex(std::string_view()) == entry.hash ? FileCheck::Good : FileCheck::Bad;

  // Plain reads rather than a mapping: a file that another process truncates meanwhile ends as
  // a short read (bad) instead of a SIGBUS that would take the launcher down.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBlock);
  core::Blake3Hasher hasher;
  std::uint64_t offset = 0;
  std::uint64_t unreported = 0;
  while (offset < entry.size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, entry.size - offset));
    if (const int err = pread_exact(fd.get(), buffer.get(), n, offset)) {
      if (err == ENODATA) return FileCheck::Bad;  // shrank while we read it
      return fail(io_error(err, path));
    }
    hasher.update(std::span<const std::uint8_t>(buffer.get(), n));
    offset += n;
    unreported += n;
    if (unreported >= kReportStep || offset == entry.size) {
      const std::uint64_t done = ctx.done.fetch_add(unreported, std::memory_order_relaxed) + unreported;
      unreported = 0;
      report(ctx.progress, Verifying{done, ctx.total});
    }
  }
  return hasher.finish_hex() == entry.hash ? FileCheck::Good : FileCheck::Bad;
}

Result<VerifyResult, ClientError> verify_files(const fs::path& install_dir, const std::vector<core::FileEntry>& files,
                                               const ProgressFn& progress, const CancelFlag& cancel) {
  VerifyContext ctx;
  ctx.install_dir = install_dir;
  ctx.progress = progress;
  ctx.cancel = cancel;
  for (const auto& f : files) ctx.total += f.size;

  std::mutex mu;  // guards bad and first_error
  std::vector<std::string> bad;
  std::optional<ClientError> first_error;
  std::atomic<bool> stop{false};

  core::parallel_each(files.size(), [&](std::size_t i) {
    const core::FileEntry& entry = files[i];
    if (stop.load(std::memory_order_relaxed)) return;
    Result<FileCheck, ClientError> checked = FileCheck::Good;
    try {
      checked = verify_file(entry, ctx);
    } catch (const std::bad_alloc&) {
      checked = fail(ClientError::from_errno(ENOMEM));
    }
    std::lock_guard lock(mu);
    if (!checked) {
      if (!first_error) first_error = std::move(checked).error();
      stop.store(true, std::memory_order_relaxed);
    } else if (*checked == FileCheck::Bad) {
      bad.push_back(entry.path);
    }
  });
  if (first_error) return fail(std::move(*first_error));

  std::sort(bad.begin(), bad.end());
  auto extra = find_extra_files(install_dir, files);
  if (!extra) return fail(std::move(extra).error());
  return VerifyResult{std::move(bad), std::move(extra).value()};
}

namespace {

// Lists what the walk visits and the manifest does not name. A mount below the folder is not the
// game's, and the deletion keeps it: nothing under it is listed.
class ExtraFilesVisitor final : public TreeVisitor {
 public:
  explicit ExtraFilesVisitor(const std::vector<core::FileEntry>& files) {
    named_.reserve(files.size());
    for (const auto& f : files) named_.insert(f.path);
  }
  int file(const WalkEntry& entry) override {
    // The copy an apply makes onto the game's drive is the launcher's, and goes with the apply.
    const std::string_view top = std::string_view(entry.relative).substr(0, entry.relative.find('/'));
    if (!named_.contains(entry.relative) && top != kGameDriveStagingName) extra_.push_back(entry.relative);
    return 0;
  }
  int folder_done(const WalkEntry&, bool) override { return 0; }
  void mount(const fs::path&) override {}
  std::vector<std::string> take() { return std::move(extra_); }

 private:
  std::unordered_set<std::string> named_;
  std::vector<std::string> extra_;
};

}  // namespace

Result<std::vector<std::string>, ClientError> find_extra_files(const fs::path& install_dir,
                                                               const std::vector<core::FileEntry>& files) {
  // The folder itself may be a link, as for every step of the installer (safe_paths.h).
  UniqueFd root(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    if (errno == ENOENT) return std::vector<std::string>();
    return fail(io_error(errno, install_dir));
  }
  ExtraFilesVisitor listing(files);
  if (auto walked = walk_tree(root.get(), install_dir, listing); !walked) return fail(std::move(walked).error());
  std::vector<std::string> extra = listing.take();
  std::sort(extra.begin(), extra.end());
  return extra;
}

Result<std::vector<std::string>, ClientError> list_extra_files(const GameDirs& dirs) {
  auto manifest = read_installed_manifest(dirs.state_dir);
  if (!manifest) return fail(std::move(manifest).error());
  static const std::vector<core::FileEntry> kNone;
  return find_extra_files(dirs.install_dir, manifest->has_value() ? (*manifest)->files : kNone);
}

}  // namespace playvane::client
