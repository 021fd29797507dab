// Turning a local build folder into the manifest that will be published.
//
// Threading: scan_build blocks its caller (the walk is sequential) and spreads the chunking of
// the files over the data-parallel pool. A ScannedBuild is a plain value; its mappings are
// shared read-only and may be read from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/core/chunker.h"
#include "playvane/core/manifest.h"
#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::publisher {

struct ScannedBuild {
  // format 1, the slug, the version, the launch path as given, one entry per kept file in walk
  // order; every zsize still 0.
  core::Manifest manifest;
  // One per entry of manifest.files, in the same order; none for an empty file.
  std::vector<std::shared_ptr<const core::FileMapping>> mappings;
};

// One kept file of the walk: its manifest path and where it is on disk.
struct WalkedFile {
  std::string path;
  std::filesystem::path disk_path;
};

// Walks `root` depth first: each folder's entries in byte order of their names, a folder's
// contents right after it (so a/c comes before a-b). Symbolic links are reported on standard
// error as "warning: skipping symlink {}" and skipped (the root itself is followed); anything
// that is not a regular file is passed over. Fails on a folder that cannot be read, on a file
// whose path is not UTF-8 ("non-UTF-8 path") or not safe ("refusing to publish path {:?}"), and
// when no file is kept ("{} contains no files").
Result<std::vector<WalkedFile>, core::MessageError> walk_build(const std::filesystem::path& root);

// walk_build, then chunk_files over the kept files with the publishing chunk sizes. Does not
// validate the manifest.
Result<ScannedBuild, core::MessageError> scan_build(const std::filesystem::path& root, std::string_view slug,
                                                    std::string_view version,
                                                    const std::optional<std::string>& launch);

}  // namespace playvane::publisher
