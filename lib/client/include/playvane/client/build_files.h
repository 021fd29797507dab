// Rebuilding a plan's files in the staging folder from stored chunks and from ranges of files
// that are already installed.
//
// Threading: build_files blocks its caller and spreads the files over the oneTBB pool, at most
// one worker per file. ReadyBuild builds on threads of its own (one per core) while its caller
// fetches, and flushes on those of a FileFlusher. The shared state is the failed-chunk set (under
// a mutex), the stop flag and the BuildProgress counter; everything else belongs to one file's
// worker.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/client/progress.h"
#include "playvane/core/manifest.h"
#include "playvane/core/plan.h"
#include "playvane/core/result.h"

namespace playvane::client {

using ReuseMap = std::unordered_map<std::string, core::ChunkSource>;

struct BuildFolders {
  std::filesystem::path install_dir;  // where reuse sources are read
  std::filesystem::path staging_dir;  // where files are written, at their manifest paths
  std::filesystem::path chunk_dir;    // stored chunks, named by hash
};

// Builds every file. Each chunk comes from chunk_dir/<hash> when that file exists, else from its
// reuse range; either way its bytes must hash to the chunk's hash. A bad reuse range, or a stored
// chunk whose bytes no longer match (it is deleted), is a soft failure: the file is given up,
// its output removed, and the chunk's hash returned so the caller can fetch it and build again.
// The rest of a given-up file's chunks are still checked, so that all of its bad chunks are
// returned by one call.
// Hard failures (Cancelled, Io, Integrity "chunk … has no source", Integrity "… rebuilt with hash
// …, expected …") stop the other workers before their next file and are the result.
// Built files are complete, on disk, have the expected hash and executable bits: their fsyncs run
// side by side, or for a build of many small files on a local block file system (ext4, XFS,
// Btrfs, F2FS) one syncfs of the staging folder's file system follows the last of them (its
// failure is an Io error naming the staging folder), and the call returns once all of that is done.
Result<std::set<std::string>, ClientError> build_files(const BuildFolders& folders,
                                                       const std::vector<core::FileEntry>& files,
                                                       const ReuseMap& reuse, BuildProgress& progress,
                                                       const CancelFlag& cancel);

// build_files for a first attempt that overlaps the fetch: each file is built as soon as every
// chunk of it that is still awaited has been stored, and files that await nothing start at once.
// An awaited chunk was checked in memory before it was stored, so reading it back takes no second
// hash; every other stored chunk is checked as in build_files.
//
// Threading: chunk_stored, failed and abandon may be called from any thread; finish once, by the
// owner, after the last chunk_stored. Neither copied nor moved; the destructor finishes.
class ReadyBuild {
 public:
  ReadyBuild(const BuildFolders& folders, const std::vector<core::FileEntry>& files, const ReuseMap& reuse,
             BuildProgress& progress, const CancelFlag& cancel, const std::vector<core::ChunkDownload>& awaited);
  ReadyBuild(const ReadyBuild&) = delete;
  ReadyBuild& operator=(const ReadyBuild&) = delete;
  ~ReadyBuild();

  // The awaited chunk `hash` is stored, checked, in the chunk folder.
  void chunk_stored(const std::string& hash);
  // A file failed hard: the fetch need not go on.
  bool failed() const;
  // No file that has not started yet will be built (the fetch failed).
  void abandon();
  // Waits for the files under way and every file made ready, then their flushes: the result of
  // build_files over all files, once every awaited chunk has been stored.
  Result<std::set<std::string>, ClientError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace playvane::client
