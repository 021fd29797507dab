// Publishing a local build folder as a new version of a game on one of its branches: check the
// arguments, scan and chunk the folder, validate the manifest, ask the service which chunks it
// lacks, compress and upload only those, then create the version with every zsize filled in.
//
// Threading: publish_version blocks its caller for the whole publish and runs at most
// max(concurrency, 1) upload workers of its own; the progress callable is called from the
// calling thread only, one call at a time. The cancel flag may be raised from any thread; it is
// read at the start of each upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "playvane/client/progress.h"
#include "playvane/client/records.h"
#include "playvane/core/message_error.h"
#include "playvane/core/result.h"
#include "playvane/publisher/publisher_client.h"

namespace playvane::publisher {

// What the engine passes: 16 uploads keep a typical uplink busy while each waits on its reply,
// and bound the frames held in memory to 16 x 4 MiB; level 12 is the stored chunks' level.
inline constexpr unsigned kUploadConcurrency = 16;
inline constexpr int kCompressionLevel = 12;

namespace event {
struct Scanning {
  friend bool operator==(const Scanning&, const Scanning&) = default;
};
struct Counted {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunk_refs = 0;
  std::uint64_t unique_chunks = 0;
  std::uint64_t to_upload = 0;
  friend bool operator==(const Counted&, const Counted&) = default;
};
struct Uploading {
  std::uint64_t uploaded = 0;
  std::uint64_t to_upload = 0;
  std::uint64_t uploaded_bytes = 0;
  friend bool operator==(const Uploading&, const Uploading&) = default;
};
struct Committing {
  friend bool operator==(const Committing&, const Committing&) = default;
};
}  // namespace event

// Scanning, then Counted, then Uploading (0 first, then once per finished upload), then
// Committing; a publish that fails stops sending at the point of failure.
using PublishEvent = std::variant<event::Scanning, event::Counted, event::Uploading, event::Committing>;
using PublishProgressFn = std::function<void(const PublishEvent&)>;

struct PublishOutcome {
  client::ChannelPointer pointer;  // the service's reply to the version request
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unique_chunks = 0;
  std::uint64_t uploaded_chunks = 0;
  std::uint64_t uploaded_bytes = 0;
  double seconds = 0;  // from the passed checks until the version reply, monotonic
};

// Errors are message chains: the argument texts ("invalid game slug {:?}", the version rule,
// "{} isn't a folder") before any event; the scan's own errors; "The build can't be published"
// over a manifest rule; the request errors; "Publishing was cancelled."; "chunk size missing
// after upload"; and "{} changed after it was scanned; publish the build again" when a chunk's
// bytes no longer match the hash they are about to be uploaded under.
Result<PublishOutcome, MessageError> publish_version(const PublisherClient& client, const std::filesystem::path& folder,
                                                     std::string_view slug, std::string_view version,
                                                     std::string_view channel,
                                                     const std::optional<std::string>& launch, unsigned concurrency,
                                                     int level, const PublishProgressFn& progress,
                                                     const client::CancelFlag& cancel);

}  // namespace playvane::publisher
