// The three requests of a publish: which chunks the service lacks, one chunk upload (with its
// retries), and creating the version.
//
// Threading: every function may run on many threads at once with the same client.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/client/records.h"
#include "playvane/core/json.h"
#include "playvane/core/manifest.h"
#include "playvane/publisher/publisher_client.h"

namespace playvane::publisher {

// Hashes per missing-chunk query: keeps each query body near 350 KB.
inline constexpr std::size_t kMissingBatch = 5000;
// Tries of one chunk upload: the first and four retries after 250, 500, 1000 and 2000 ms.
inline constexpr int kUploadAttempts = 5;

// The service's answer to a missing-chunk query.
struct MissingChunks {
  std::vector<std::string> missing;               // must be uploaded, in the service's order
  std::map<std::string, std::uint32_t> present;   // already stored: hash -> zsize

  friend bool operator==(const MissingChunks&, const MissingChunks&) = default;
};

const json::Record<MissingChunks>& json_record(const MissingChunks*);

// POST /api/games/{slug}/chunks/missing?channel={channel} with {"hashes": [...]} in the order
// given (at most kMissingBatch of them). Slug, hash and channel are percent-encoded as the path
// segment or query value they fill, here and in upload_chunk.
Result<MissingChunks, MessageError> query_missing_chunks(const PublisherClient& client, std::string_view slug,
                                                         std::string_view channel,
                                                         std::span<const std::string> hashes);

// PUT /api/games/{slug}/chunks/{hash}?channel={channel} with "x-chunk-size" and the frame as
// body. Up to kUploadAttempts tries; whether a failed try is tried again is decided by
// judge_upload_try alone. A 2xx, and a 429 or 5xx that is tried again, are judged without
// their body, so a body that stalls does not hold the try until the request time-out. Raising
// `stop` abandons the upload in flight and any retry wait.
Status<MessageError> upload_chunk(const PublisherClient& client, std::string_view slug, std::string_view hash,
                                  std::string_view channel, std::uint32_t size,
                                  std::span<const std::uint8_t> frame, const StopSignal* stop = nullptr);

// PUT /api/games/{slug}/versions/{version}?channel={channel, form-encoded} with the compact
// manifest; the reply is the branch's new pointer.
Result<client::ChannelPointer, MessageError> create_version(const PublisherClient& client, std::string_view slug,
                                                            std::string_view version, std::string_view channel,
                                                            const core::Manifest& manifest);

// What one upload try's outcome means for the next.
enum class UploadVerdict {
  Done,   // 2xx
  Retry,  // transport failure, 429 or 5xx, and tries remain
  Fail,   // any other status, or the last try failed
};

// `attempt` counts from 0; `status` is 0 when the try failed before any reply arrived.
UploadVerdict judge_upload_try(int attempt, int status);

}  // namespace playvane::publisher
