// Checking installed files against a manifest, and finding files the manifest does not name.
//
// Threading: verify_files blocks its caller and spreads the files over the oneTBB pool; the
// ProgressFn is called from those workers. find_extra_files and list_extra_files block their
// caller. None of them changes anything on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/progress.h"
#include "playvane/core/manifest.h"
#include "playvane/core/result.h"

namespace playvane::client {

struct VerifyResult {
  std::vector<std::string> bad;    // missing, resized or changed, sorted bytewise
  std::vector<std::string> extra;  // present but not in the manifest, sorted bytewise
};

// What the workers of one verification share.
struct VerifyContext {
  std::filesystem::path install_dir;
  ProgressFn progress;
  CancelFlag cancel;
  std::uint64_t total = 0;               // sum of the entries' sizes
  std::atomic<std::uint64_t> done{0};    // bytes hashed so far
};

enum class FileCheck { Good, Bad };

// One file: Bad when it is missing, is anything but a regular file (a folder, a link, a pipe), is
// reached through a link or lies below a file, or has another size or another hash (links are
// never followed); Io, naming the path, for any other failure to read it; Cancelled when the flag is up before it starts. Hashes in
// steps and reports Verifying after each 8 MiB (and after the last step).
Result<FileCheck, ClientError> verify_file(const core::FileEntry& entry, VerifyContext& ctx);

// Every entry, in parallel; the first error stops the rest before their next file.
Result<VerifyResult, ClientError> verify_files(const std::filesystem::path& install_dir,
                                               const std::vector<core::FileEntry>& files,
                                               const ProgressFn& progress, const CancelFlag& cancel);

// Non-folder entries under install_dir (links are listed, never followed) whose relative path is
// not one of the files' paths, found by the walk that remove_path deletes with (tree_walk.h): a
// mount below install_dir is not the game's, and nothing on it is listed. A missing install_dir
// gives an empty list.
Result<std::vector<std::string>, ClientError> find_extra_files(const std::filesystem::path& install_dir,
                                                               const std::vector<core::FileEntry>& files);

// find_extra_files against the installed manifest.json (none: every file is extra).
Result<std::vector<std::string>, ClientError> list_extra_files(const GameDirs& dirs);

}  // namespace playvane::client
