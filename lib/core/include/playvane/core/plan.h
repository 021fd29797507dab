// Update and repair plans: which files to rebuild and where each of their chunks comes from.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "playvane/core/manifest.h"

namespace playvane::core {

struct ChunkSource {
  std::string path;  // installed file's manifest path
  std::uint64_t offset = 0;
  std::uint32_t size = 0;

  friend bool operator==(const ChunkSource&, const ChunkSource&) = default;
};

struct ChunkDownload {
  std::string hash;
  std::uint32_t size = 0;
  std::uint32_t zsize = 0;

  friend bool operator==(const ChunkDownload&, const ChunkDownload&) = default;
};

struct UpdatePlan {
  std::vector<FileEntry> files;                          // rebuild in staging
  std::vector<FileEntry> chmod;                          // only the executable flag changes
  std::vector<std::string> remove;                       // installed paths no longer in the build
  std::unordered_map<std::string, ChunkSource> reuse;    // chunk hash -> installed range
  std::vector<ChunkDownload> download;                   // fetch once each, first-seen order
};

// All three are pure computations on the records (no I/O, no shared state): safe on any thread.

// From the installed manifest (none: a fresh install) to the target files.
UpdatePlan plan_update(const std::optional<Manifest>& installed, const std::vector<FileEntry>& target);
// Rebuild the files whose paths are in `bad`, copying chunks from the manifest's own files.
UpdatePlan plan_repair(const std::vector<FileEntry>& files, const std::set<std::string>& bad);
// Fills reuse and download of a plan whose files are set.
void plan_chunks(UpdatePlan& plan, const std::vector<FileEntry>& sources);

}  // namespace playvane::core
