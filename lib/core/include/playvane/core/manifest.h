// The manifest of one build: every file with its content-defined chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "playvane/core/content_error.h"
#include "playvane/core/json.h"
#include "playvane/core/result.h"

namespace playvane::core {

struct ChunkRef {
  std::string hash;          // BLAKE3 of the uncompressed bytes, 64 lower-case hex
  std::uint64_t offset = 0;  // first byte in the file
  std::uint32_t size = 0;    // uncompressed length
  std::uint32_t zsize = 0;   // length of the stored zstd frame; 0 until published

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct FileEntry {
  std::string path;  // relative, '/'-separated
  std::uint64_t size = 0;
  std::string hash;  // BLAKE3 of the whole file
  bool executable = false;
  std::vector<ChunkRef> chunks;  // contiguous from offset 0

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Manifest {
  std::uint32_t format = 1;
  std::string game;
  std::string version;
  std::optional<std::string> launch;  // absent: the build names no file to start
  std::vector<FileEntry> files;       // in the publisher's walk order

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

const json::Record<ChunkRef>& json_record(const ChunkRef*);
const json::Record<FileEntry>& json_record(const FileEntry*);
const json::Record<Manifest>& json_record(const Manifest*);

// The compact JSON text of the manifest.
std::string manifest_to_json(const Manifest& manifest);
// Writes the same text into a writer the caller owns (alone, or as a member's value).
void serialize_manifest(const Manifest& manifest, json::Writer& writer);
// Reads one Manifest value; the caller decides whether it is a whole document.
bool manifest_from_json(json::Reader& reader, Manifest& out);
// Reads a whole manifest document (only white space may follow it).
Result<Manifest, json::Error> parse_manifest(std::string_view text);

Manifest clone_manifest(const Manifest& manifest);
std::vector<FileEntry> clone_file_entries(const std::vector<FileEntry>& files);
FileEntry clone_file_entry(const FileEntry& entry);
bool manifest_equals(const Manifest& a, const Manifest& b);
bool file_entries_equal(const std::vector<FileEntry>& a, const std::vector<FileEntry>& b);

// Checks a manifest before it is installed or published; the first rule that fails gives
// ContentError InvalidManifest.
Status<ContentError> validate_manifest(const Manifest& manifest);
// Whether a '/'-separated relative path may be joined under an install folder.
bool is_safe_path(std::string_view path);
// Whether a game slug is 1 to 64 of a-z, 0-9 and '-', not starting with '-'.
bool is_valid_slug(std::string_view slug);
// Whether a version is 1 to 64 of A-Z, a-z, 0-9, '+', '-', '.', '_', not starting with '.'.
bool is_valid_version(std::string_view version);

}  // namespace playvane::core
