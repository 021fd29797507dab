// Reading one chunk of a scanned file again for its upload, with read calls rather than through
// the file's mapping: a file cut short after the scan then gives a short read, where touching its
// mapping past the new end would end the process with SIGBUS.
//
// Threading: no shared state; any number of threads may read chunks at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "playvane/core/manifest.h"
#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::publisher {

// The bytes [offset, offset + size) of `entry`'s file at `disk`, read into a buffer of their own,
// once they are known to be the chunk named `hash`. The file is opened afresh; when it is gone,
// no longer a regular file of entry.size bytes, comes up short, or its bytes do not hash to
// `hash`, the error is "{entry.path} changed after it was scanned; publish the build again". A
// read that fails for another reason gives "cannot read {disk}" with the system's reason.
Result<std::vector<std::uint8_t>, core::MessageError> read_scanned_chunk(const std::filesystem::path& disk,
                                                                         const core::FileEntry& entry,
                                                                         std::uint64_t offset, std::uint32_t size,
                                                                         std::string_view hash);

}  // namespace playvane::publisher
