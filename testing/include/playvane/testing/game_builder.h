// Builds a published build (manifest and stored chunks) from files held in memory, through the
// content core: the same cutting, hashing and compression the publisher uses; and reads a folder
// on disk into such files.
//
// Threading: no shared state; read_folder reads the file system, the rest are pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "playvane/core/chunker.h"
#include "playvane/core/manifest.h"

namespace playvane::testing {

struct FileSpec {
  std::string path;   // manifest path, '/'-separated
  std::string bytes;
  bool executable = false;
};

// Small bounds so that a few KiB of test data make several chunks.
inline constexpr core::ChunkSizes kTestChunkSizes{64, 256, 1024};

struct BuiltGame {
  core::Manifest manifest;                 // every chunk's zsize filled in
  std::map<std::string, std::string> frames;  // chunk hash -> stored zstd frame
  std::map<std::string, std::string> plain;   // chunk hash -> uncompressed bytes
};

// Cuts, hashes and compresses every file (level 3 unless given). Files keep the order given.
BuiltGame build_game(const std::string& slug, const std::string& version, const std::vector<FileSpec>& files,
                     const core::ChunkSizes& sizes = kTestChunkSizes,
                     std::optional<std::string> launch = std::nullopt, int level = 3);

// The regular files under `root` (recursively, symbolic links skipped), sorted by path, each
// executable when any of its three execute bits is set, as the content core decides. None when a
// folder or file cannot be read, reported on standard error: a half build would look like a
// real one.
std::optional<std::vector<FileSpec>> read_folder(const std::filesystem::path& root);

// Deterministic pseudo-random bytes, for test files that do not compress away: the same stream
// as random_bytes of temp_dir.h, for code that does not link the test framework.
std::string random_bytes(std::size_t n, std::uint64_t seed);

// SHA-256 of the bytes as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace playvane::testing
