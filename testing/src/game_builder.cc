/*
 * Builds in-memory test games and turns folders into the file lists those builds take. build_game
 * passes each file through core::cut_chunks with the given sizes and hashes the file and every
 * chunk with BLAKE3. It compresses each chunk at `level` and writes a format-1 manifest whose
 * chunk refs hold offset, plain size and compressed size. Frames and plain bytes are kept beside
 * the manifest, keyed by chunk hash. read_folder gives sorted FileSpec entries that can go
 * straight into build_game.
 */
#include "playvane/testing/game_builder.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "playvane/client/remote_client.h"
#include "playvane/core/chunk_codec.h"
#include "playvane/core/hash.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::testing {

// A view over the string's own storage, not a copy: it is valid only while the string lives.
static std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

BuiltGame build_game(const std::string& slug, const std::string& version, const std::vector<FileSpec>& files,
                     const core::ChunkSizes& sizes, std::optional<std::string> launch, int level) {
  BuiltGame out;
  out.manifest.format = 1;
  out.manifest.game = slug;
  out.manifest.version = version;
  out.manifest.launch = std::move(launch);
  for (const auto& f : files) {
    core::FileEntry entry;
    entry.path = f.path;
    entry.size = f.bytes.size();
    entry.hash = core::blake3_hex(std::string_view(f.bytes));
    entry.executable = f.executable;
    std::uint64_t offset = 0;
    // Offsets advance by each chunk length, so slices stay inside f.bytes only while the lengths
    // cut_chunks returns add up to the file size.
    for (std::uint32_t len : core::cut_chunks(as_bytes(f.bytes), sizes)) {
      const std::string_view slice(f.bytes.data() + offset, len);
      core::ChunkRef ref;
      ref.hash = core::blake3_hex(slice);
      ref.offset = offset;
      ref.size = len;
      auto frame = core::compress_chunk(as_bytes(slice), level);
      std::string stored(frame->begin(), frame->end());
      ref.zsize = static_cast<std::uint32_t>(stored.size());
      // emplace keeps the first entry for a hash, so identical chunks, within one file or across
      // files, are stored once.
      out.frames.emplace(ref.hash, std::move(stored));
      out.plain.emplace(ref.hash, std::string(slice));
      entry.chunks.push_back(std::move(ref));
      offset += len;
    }
    out.manifest.files.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::vector<FileSpec>> read_folder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code type_ec;
    // Symlinks are skipped even when they point at regular files; an entry whose type cannot be
    // read counts as not regular.
    if (!it->is_symlink(type_ec) && it->is_regular_file(type_ec)) paths.push_back(it->path());
  }
  if (ec) {
    std::cerr << "fake-service: " << root.string() << ": " << ec.message() << "\n";
    return std::nullopt;
  }
  // Sorting fixes the file order, and so the manifest order, whatever order the directory
  // iteration gives.
  std::sort(paths.begin(), paths.end());
  constexpr fs::perms kAnyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  std::vector<FileSpec> files;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const auto perms = fs::status(p, ec).permissions();
    // A stream that is neither good nor at end of file counts as an I/O error, reported the same
    // way as a failed status call.
    if (!in.good() && !in.eof()) ec = std::make_error_code(std::errc::io_error);
    if (ec || !in.is_open()) {
      std::cerr << "fake-service: cannot read " << p.string() << "\n";
      return std::nullopt;
    }
    // The path is relative to root with '/' separators, and the file is executable if any of
    // owner, group or others may execute it.
    files.push_back({p.lexically_relative(root).generic_string(), bytes.str(), (perms & kAnyExec) != fs::perms::none});
  }
  return files;
}

// One noise generator for every suite: the shared test helpers hold it.
std::string random_bytes(std::size_t n, std::uint64_t seed) { return random_bytes<std::string>(n, seed); }

// Delegates to client::manifest_digest; store_version uses it for each manifest's recorded digest.
std::string sha256_hex(std::string_view bytes) { return client::manifest_digest(bytes); }

}  // namespace playvane::testing
