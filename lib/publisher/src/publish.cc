/*
 * Publishes one local build folder as a new version on a channel. Arguments are checked, the
 * folder is scanned into a manifest and validated, and its distinct chunks are indexed. The
 * service is then asked in batches which chunks it lacks, those are uploaded, and every chunk
 * reference gets its compressed size before create_version. Progress events go out in the order
 * Scanning, Counted, Uploading (once from zero, then after each upload) and Committing, and only
 * when a callback is given. Any step's error returns at once, so a failure before the last step
 * creates no version.
 */
#include "playvane/publisher/publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunk_uploads.h"
#include "playvane/core/manifest.h"
#include "playvane/core/text.h"
#include "playvane/publisher/publishing_requests.h"
#include "playvane/publisher/scan.h"
#include "url_text.h"

namespace playvane::publisher {
namespace {

using core::MessageError;

// The checks made before anything is read or sent.
Status<MessageError> check_arguments(const std::filesystem::path& folder, std::string_view slug,
                                     std::string_view version) {
  if (!core::is_valid_slug(slug)) return fail(MessageError("invalid game slug " + core::quoted(slug)));
  if (!core::is_valid_version(version)) {
    return fail(MessageError(
        "Versions use letters, digits, dots, dashes, plus and underscores, like 1.2.0 or 1.3.0-beta.1."));
  }
  // stat follows symbolic links, so a link to a folder passes this check.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(MessageError(lossy_utf8(folder.native()) + " isn't a folder"));
  }
  return {};
}

struct ChunkIndex {
  // Keeping the first reference means a missing hash is read from the first file that holds it.
  std::unordered_map<std::string, ChunkLocation> locations;  // first reference in manifest order
  std::vector<std::string> distinct;                          // the same hashes, first seen first
  // Counts every reference, repeats included: two files that each hold chunk H once give
  // chunk_refs 2 but one distinct hash.
  std::uint64_t chunk_refs = 0;
  std::uint64_t bytes = 0;
};

ChunkIndex index_chunks(const core::Manifest& manifest) {
  ChunkIndex index;
  for (std::size_t f = 0; f < manifest.files.size(); ++f) {
    const core::FileEntry& file = manifest.files[f];
    index.bytes += file.size;
    index.chunk_refs += file.chunks.size();
    for (const core::ChunkRef& c : file.chunks) {
      // emplace keeps an existing location, and .second is true only for a new hash, so each hash
      // enters distinct once.
      if (index.locations.emplace(c.hash, ChunkLocation{f, c.offset, c.size}).second) index.distinct.push_back(c.hash);
    }
  }
  return index;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative span is reported as 0 seconds.
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration<double>(elapsed).count();
}

void report(const PublishProgressFn& progress, PublishEvent e) {
  if (progress) progress(e);
}

}  // namespace

Result<PublishOutcome, MessageError> publish_version(const PublisherClient& client, const std::filesystem::path& folder,
                                                     std::string_view slug, std::string_view version,
                                                     std::string_view channel,
                                                     const std::optional<std::string>& launch, unsigned concurrency,
                                                     int level, const PublishProgressFn& progress,
                                                     const client::CancelFlag& cancel) {
  if (auto ok = check_arguments(folder, slug, version); !ok) return fail(std::move(ok).error());

  const auto start = std::chrono::steady_clock::now();
  report(progress, event::Scanning{});

  auto scanned = scan_build(folder, slug, version, launch);
  if (!scanned) return fail(std::move(scanned).error());
  // A reference, so clearing the mappings and filling in zsizes below change the scanned value
  // itself.
  ScannedBuild& build = scanned.value();

  // scan_build does not validate, so this runs before any request is sent.
  if (auto valid = core::validate_manifest(build.manifest); !valid) {
    return fail(MessageError(valid.error().text()).context("The build can't be published"));
  }

  const ChunkIndex index = index_chunks(build.manifest);
  // The uploads read the files again (a mapping of a file cut short faults when touched), so the
  // mappings have done their work once the chunks are known.
  build.mappings.clear();

  std::vector<std::string> missing;
  std::map<std::string, std::uint32_t> present;
  const std::span<const std::string> all(index.distinct);
  // For example, 12000 distinct hashes give queries of 5000, 5000 and 2000; the min keeps the last
  // slice inside the span.
  for (std::size_t at = 0; at < all.size(); at += kMissingBatch) {
    const auto slice = all.subspan(at, std::min(kMissingBatch, all.size() - at));
    auto answer = query_missing_chunks(client, slug, channel, slice);
    if (!answer) return fail(std::move(answer).error());
    missing.insert(missing.end(), std::make_move_iterator(answer->missing.begin()),
                   std::make_move_iterator(answer->missing.end()));
    // A hash reported present by several batches keeps the size from the last one.
    for (auto& [hash, zsize] : answer->present) present.insert_or_assign(hash, zsize);
  }

  // A name the build does not hold would have no bytes to send; refuse before compressing any.
  for (const std::string& hash : missing) {
    if (!index.locations.contains(hash)) {
      return fail(MessageError("the service asked for chunk " + core::quoted(hash) + ", which this build does not hold"));
    }
  }

  // Counts entries rather than distinct hashes, matching upload_missing_chunks, which uploads a
  // repeated entry each time.
  const std::uint64_t to_upload = missing.size();
  report(progress, event::Counted{build.manifest.files.size(), index.bytes, index.chunk_refs, index.distinct.size(),
                                  to_upload});
  report(progress, event::Uploading{0, to_upload, 0});

  // The plan holds references to build, index.locations and missing, which outlive the call below.
  UploadPlan plan{client, build, folder, index.locations, missing, slug, channel, concurrency, level, cancel};
  std::uint64_t uploaded_bytes = 0;
  // Called on this thread only, so uploaded_bytes can be written without a lock; it ends holding
  // the total.
  auto uploads = upload_missing_chunks(plan, [&](std::uint64_t uploaded, std::uint64_t bytes) {
    uploaded_bytes = bytes;
    report(progress, event::Uploading{uploaded, to_upload, bytes});
  });
  if (!uploads) return fail(std::move(uploads).error());
  // A freshly uploaded chunk's size replaces any size the service reported for it.
  for (auto& u : uploads.value()) present.insert_or_assign(std::move(u.hash), u.zsize);

  for (core::FileEntry& file : build.manifest.files) {
    for (core::ChunkRef& c : file.chunks) {
      const auto it = present.find(c.hash);
      // Reached when the service listed a hash of this build as neither missing nor present.
      if (it == present.end()) return fail(MessageError("chunk size missing after upload"));
      c.zsize = it->second;
    }
  }

  report(progress, event::Committing{});
  auto pointer = create_version(client, slug, version, channel, build.manifest);
  if (!pointer) return fail(std::move(pointer).error());

  PublishOutcome out;
  out.pointer = std::move(pointer).value();
  out.files = build.manifest.files.size();
  out.bytes = index.bytes;
  out.unique_chunks = index.distinct.size();
  // Only reached when every upload succeeded, so this equals the uploads made.
  out.uploaded_chunks = to_upload;
  out.uploaded_bytes = uploaded_bytes;
  // Measured from after the argument checks through create_version.
  out.seconds = seconds_since(start);
  return out;
}

}  // namespace playvane::publisher
