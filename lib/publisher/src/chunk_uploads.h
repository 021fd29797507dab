// The upload stage of a publish: every chunk the service lacks is read again from its file,
// checked against its name, compressed and uploaded, with a bounded number in flight.
//
// Threading: upload_missing_chunks runs its own workers and joins them all before it returns;
// `on_uploaded` is called from the calling thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "playvane/client/progress.h"
#include "playvane/core/message_error.h"
#include "playvane/core/result.h"
#include "playvane/publisher/publisher_client.h"
#include "playvane/publisher/scan.h"

namespace playvane::publisher {

// Where the bytes of one distinct chunk are read from.
struct ChunkLocation {
  std::size_t file = 0;  // index into the manifest's files
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

struct UploadPlan {
  const PublisherClient& client;
  const ScannedBuild& build;
  const std::filesystem::path& root;  // the folder as passed in; chunks are read from below it
  const std::unordered_map<std::string, ChunkLocation>& locations;
  const std::vector<std::string>& missing;  // every entry is a key of `locations`
  std::string_view slug;
  std::string_view channel;
  unsigned concurrency = 1;
  int level = 12;
  const client::CancelFlag& cancel;
};

struct UploadedChunk {
  std::string hash;
  std::uint32_t zsize = 0;
};

// Uploads every entry of plan.missing (an entry listed twice is uploaded twice). The first
// failure ends the stage: no further upload starts and those in flight are abandoned.
// `on_uploaded(uploaded_count, uploaded_bytes)` follows each finished upload.
Result<std::vector<UploadedChunk>, core::MessageError> upload_missing_chunks(
    const UploadPlan& plan, const std::function<void(std::uint64_t, std::uint64_t)>& on_uploaded);

// The frame to upload for one chunk: its bytes read from the file again (read_scanned_chunk),
// hashed again and compressed. The copy is what gets both hashed and compressed, so a file that changes meanwhile
// can never put other bytes under this name.
Result<std::vector<std::uint8_t>, core::MessageError> prepare_frame(const UploadPlan& plan, const std::string& hash,
                                                                    const ChunkLocation& where);

}  // namespace playvane::publisher
