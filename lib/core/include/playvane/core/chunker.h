// Content-defined chunking (FastCDC 2020, normalization level 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "playvane/core/manifest.h"
#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::core {

struct ChunkSizes {
  std::uint32_t min_size = 262144;    // 256 KiB
  std::uint32_t avg_size = 1048576;   // 1 MiB
  std::uint32_t max_size = 4194304;   // 4 MiB
};

// The bounds the publisher uses.
inline constexpr ChunkSizes kPublishChunkSizes{};

// A read-only shared mapping of a whole file; unmapped when the last holder lets go.
// Threading: immutable once made; its bytes may be read from any number of threads at once.
class FileMapping {
 public:
  FileMapping(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// Maps a whole file read-only; a 0-byte file gives nullptr.
Result<std::shared_ptr<const FileMapping>, MessageError> map_file(const std::filesystem::path& path);

struct ChunkInput {
  std::string path;                 // the manifest path
  std::filesystem::path disk_path;  // where the file is
};

struct ChunkedFile {
  FileEntry entry;
  std::shared_ptr<const FileMapping> mapping;  // none for an empty file
};

// The lengths of the chunks the bytes are cut into, in order. Pure: no I/O. Bounds outside what
// FastCDC 2020 allows (min 64..1 MiB, avg 256..4 MiB, max 1 KiB..16 MiB) are clamped into range.
std::vector<std::uint32_t> cut_chunks(std::span<const std::uint8_t> data, const ChunkSizes& sizes);

// Chunks every file on the data-parallel pool; results keep the order of the items. The first
// failure is the result and items not yet begun are skipped. Errors: "open {path}" or
// "mmap {path}" over the system error; a path that is not a regular file fails as
// "open {path}: not a regular file". Safe to call from any thread; blocks until done.
Result<std::vector<ChunkedFile>, MessageError> chunk_files(const std::vector<ChunkInput>& items,
                                                           const ChunkSizes& sizes);

}  // namespace playvane::core
