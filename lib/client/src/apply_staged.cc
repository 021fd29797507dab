#include "playvane/client/apply_staged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.h"
#include "playvane/core/text.h"

namespace playvane::client {

namespace fs = std::filesystem;

Status<ClientError> check_staged_paths(const StagedUpdate& staged) {
  const auto unsafe = [](std::string_view path) {
    return fail(ClientError::integrity("unsafe path " + core::quoted(path) + " in staged.json"));
  };
  for (const auto& f : staged.manifest.files) {
    if (!core::is_safe_path(f.path)) return unsafe(f.path);
  }
  for (const auto* list : {&staged.build, &staged.chmod, &staged.remove}) {
    for (const auto& p : *list) {
      if (!core::is_safe_path(p)) return unsafe(p);
    }
  }
  return {};
}

namespace {

// First install: when there is nothing installed and nothing to remove, the staging folder
// becomes the game folder in one rename.
Status<ClientError> move_whole_folder(const fs::path& staging, const fs::path& install_dir, bool removals) {
  struct stat st {};
  if (removals || ::stat(install_dir.c_str(), &st) == 0) return {};
  if (::stat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (const int err = make_dirs(install_dir.parent_path())) return fail(ClientError::from_errno(err));
  if (::rename(staging.c_str(), install_dir.c_str()) != 0) return fail(ClientError::from_errno(errno));
  return {};
}

Status<ClientError> move_file(const fs::path& staging, const fs::path& install_dir, const std::string& path) {
  const fs::path src = join_manifest_path(staging, path);
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return {};  // moved by an earlier, interrupted apply
  const fs::path dst = join_manifest_path(install_dir, path);
  if (::stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto removed = remove_path(dst); !removed) return removed;
  }
  if (const int err = make_dirs(dst.parent_path())) return fail(ClientError::from_errno(err));
  if (::rename(src.c_str(), dst.c_str()) != 0) return fail(ClientError::from_errno(errno));
  return {};
}

// Whether some file of the new build lies below `path` ("a" for "a/b").
bool holds_files_below(const core::Manifest& manifest, const std::string& path) {
  for (const auto& f : manifest.files) {
    if (f.path.size() > path.size() && f.path.starts_with(path) && f.path[path.size()] == '/') return true;
  }
  return false;
}

// Removes an installed path the new build no longer has. A second run after an interrupted apply
// meets what the first run already did, and must not undo it:
//  - the old file "a" may have given way to the new build's folder "a" (holding "a/b"): that
//    folder is the new build's, not the old file, and deleting it would lose files that
//    manifest.json is about to list;
//  - the old "a/b" may sit below what is now the new build's file "a": the path cannot exist
//    (ENOTDIR), which is as good as gone, where an error would fail every later apply.
Status<ClientError> remove_old_path(const fs::path& install_dir, const core::Manifest& manifest,
                                    const std::string& path) {
  const fs::path target = join_manifest_path(install_dir, path);
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
  } else if (S_ISDIR(st.st_mode) && holds_files_below(manifest, path)) {
    return {};  // a real folder, not a link to one: the new build's files may not go through a link
  }
  return remove_path(target);
}

Status<ClientError> set_flag(const fs::path& install_dir, const core::Manifest& manifest, const std::string& path) {
  const core::FileEntry* entry = nullptr;
  for (const auto& f : manifest.files) {
    if (f.path == path) {
      entry = &f;
      break;
    }
  }
  // The stager writes every chmod path from the manifest; a hand-made staged.json that names
  // another path has no flag to give it, so that path is left as it is.
  if (entry == nullptr) return {};
  const fs::path target = join_manifest_path(install_dir, path);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(ClientError::from_errno(errno));
  if (::chmod(target.c_str(), with_execute_bits(st.st_mode, entry->executable)) != 0) {
    return fail(ClientError::from_errno(errno));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>, ClientError> apply_staged(const GameDirs& dirs) {
  auto read = read_staged(dirs.download_dir);
  if (!read) return fail(std::move(read).error());
  if (!read->has_value()) return std::optional<std::string>();
  const StagedUpdate& staged = **read;
  if (auto checked = check_staged_paths(staged); !checked) return fail(std::move(checked).error());

  const fs::path staging = dirs.download_dir / "staging";
  if (auto moved = move_whole_folder(staging, dirs.install_dir, !staged.remove.empty()); !moved) {
    return fail(std::move(moved).error());
  }
  for (const auto& path : staged.remove) {
    if (auto removed = remove_old_path(dirs.install_dir, staged.manifest, path); !removed) {
      return fail(std::move(removed).error());
    }
    prune_empty_dirs(dirs.install_dir, path);
  }
  for (const auto& path : staged.build) {
    if (auto moved = move_file(staging, dirs.install_dir, path); !moved) return fail(std::move(moved).error());
  }
  for (const auto& path : staged.chmod) {
    if (auto flagged = set_flag(dirs.install_dir, staged.manifest, path); !flagged) {
      return fail(std::move(flagged).error());
    }
  }
  if (auto written = write_installed_manifest(dirs.state_dir, staged.manifest); !written) {
    return fail(std::move(written).error());
  }
  if (auto removed = remove_path(dirs.download_dir); !removed) return fail(std::move(removed).error());
  return std::optional<std::string>(staged.manifest.version);
}

}  // namespace playvane::client
