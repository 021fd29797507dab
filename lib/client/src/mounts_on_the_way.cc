/*
 * MountsOnTheWay::of opens the root once and fixes a MountCheck for its mount. first() then looks
 * at a manifest path one '/'-step at a time from that descriptor, and stops at the first mount, or
 * at a link where a folder should be. Folders found plain are kept in plain_folders_, so later
 * paths through them cost no statx there. first_at_or_below() adds a read-only tree walk when the
 * path is a real folder, and its FirstMount visitor keeps the first mount met. Where the root does
 * not exist, root_ stays invalid and both queries answer none.
 */
#include "mounts_on_the_way.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "playvane/client/game_dirs.h"
#include "safe_paths.h"
#include "tree_walk.h"

namespace playvane::client {

namespace fs = std::filesystem;

namespace {

// Visits without changing anything, keeping the first mount met.
class FirstMount final : public TreeVisitor {
 public:
  int file(const WalkEntry&) override { return 0; }
  int folder_done(const WalkEntry&, bool) override { return 0; }
  // Only the first report is kept, and that is the one first_at_or_below returns.
  void mount(const fs::path& path) override {
    if (!found) found = path;
  }

  std::optional<fs::path> found;
};

}  // namespace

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

Result<std::optional<InTheWay>, ClientError> MountsOnTheWay::first(std::string_view manifest_path) {
  if (!root_.valid()) return std::optional<InTheWay>();
  const auto found = [&](InTheWay::Kind kind, std::string step) {
    fs::path path = join_manifest_path(root_path_, step);
    return std::optional(InTheWay{kind, std::move(step), std::move(path)});
  };
  // Each step is looked at from root by its relative path: every folder above it was already
  // found to be a real folder on root's mount, so the look goes nowhere else.
  for (std::size_t end = manifest_path.find('/');; end = manifest_path.find('/', end + 1)) {
    const bool leaf = end == std::string_view::npos;
    std::string step(manifest_path.substr(0, end));
    if (!leaf && plain_folders_.contains(step)) continue;
    struct statx st {};
    if (::statx(root_.get(), step.c_str(), MountCheck::kStatxFlags, MountCheck::kStatxMask, &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<InTheWay>();
      return fail(io_error(errno, join_manifest_path(root_path_, step)));
    }
    // The mount test comes before the link test, so a mount at the leaf is reported while a link
    // there is not.
    if (mounts_.is_mount(root_.get(), step.c_str(), st)) return found(InTheWay::Kind::Mount, std::move(step));
    if (leaf) return std::optional<InTheWay>();
    if (S_ISLNK(st.stx_mode)) return found(InTheWay::Kind::Link, std::move(step));
    if (!S_ISDIR(st.stx_mode)) return std::optional<InTheWay>();
    plain_folders_.insert(std::move(step));
  }
}

Result<std::optional<InTheWay>, ClientError> MountsOnTheWay::first_at_or_below(std::string_view manifest_path) {
  auto on_the_way = first(manifest_path);
  if (!on_the_way || *on_the_way || !root_.valid()) return on_the_way;
  struct statx st {};
  // Links are not followed and only the type is asked for, so a link at the path is no folder to
  // walk.
  if (::statx(root_.get(), std::string(manifest_path).c_str(), MountCheck::kStatxFlags, STATX_TYPE, &st) != 0 ||
      !S_ISDIR(st.stx_mode)) {
    return std::optional<InTheWay>();  // a file, a link, nothing: nothing below it
  }
  const fs::path path = join_manifest_path(root_path_, manifest_path);
  const auto mount_at = [&](fs::path at) {
    // With root "/g" and at "/g/saves/x", relative is "saves/x".
    std::string relative = at.lexically_relative(root_path_).generic_string();
    return std::optional(InTheWay{InTheWay::Kind::Mount, std::move(relative), std::move(at)});
  };
  ParentDir parent;
  if (const int err = open_parent(root_path_, manifest_path, false, parent)) {
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return std::optional<InTheWay>();
    return fail(io_error(err, path));
  }
  // O_NOFOLLOW turns a link put here since the statx into ELOOP, which is taken as nothing below.
  core::UniqueFd folder(::openat(parent.fd.get(), parent.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<InTheWay>();
    return fail(io_error(errno, path));
  }
  // The folder itself may be a mount made since first() looked, or an automount that the open set
  // off.
  if (mounts_.is_other_mount(folder.get())) return mount_at(path);
  FirstMount below;
  if (auto walked = walk_tree(folder.get(), path, below); !walked) return fail(std::move(walked).error());
  if (!below.found) return std::optional<InTheWay>();
  return mount_at(std::move(*below.found));
}

}  // namespace playvane::client
