// Shared helpers of the installer tests: a temporary folder, file helpers and manifest builders.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "playvane/core/chunk_codec.h"
#include "playvane/core/hash.h"
#include "playvane/core/manifest.h"

namespace playvane::client {
namespace fs = std::filesystem;
}

namespace playvane::client::fixture {

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pv-installer-XXXXXX").native();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Make read-only folders removable again before deleting them.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& p) const { return path_ / p; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A file cut into fixed-size chunks (the installer does not care how chunks were cut).
struct TestFile {
  std::string path;
  std::string content;
  bool executable = false;
};

inline core::FileEntry entry_for(const TestFile& f, std::size_t chunk_size = 64 * 1024) {
  core::FileEntry e;
  e.path = f.path;
  e.size = f.content.size();
  e.hash = core::blake3_hex(f.content);
  e.executable = f.executable;
  for (std::size_t off = 0; off < f.content.size(); off += chunk_size) {
    const std::string_view piece = std::string_view(f.content).substr(off, chunk_size);
    core::ChunkRef c;
    c.hash = core::blake3_hex(piece);
    c.offset = off;
    c.size = static_cast<std::uint32_t>(piece.size());
    auto z = core::compress_chunk({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}, 3);
    c.zsize = z ? static_cast<std::uint32_t>(z->size()) : 0;
    e.chunks.push_back(c);
  }
  return e;
}

inline core::Manifest manifest_for(const std::string& game, const std::string& version,
                                   const std::vector<TestFile>& files, std::size_t chunk_size = 64 * 1024) {
  core::Manifest m;
  m.game = game;
  m.version = version;
  for (const auto& f : files) m.files.push_back(entry_for(f, chunk_size));
  return m;
}

// Writes every file of a build under root with its executable bit.
inline void install_files(const fs::path& root, const std::vector<TestFile>& files) {
  for (const auto& f : files) {
    write_file(root / f.path, f.content);
    fs::permissions(root / f.path, f.executable ? fs::perms(0755) : fs::perms(0644));
  }
}

// The plain bytes of a chunk, by hash, over a set of files.
inline std::string chunk_bytes(const std::vector<TestFile>& files, const core::Manifest& m, const std::string& hash) {
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    for (const auto& c : m.files[i].chunks) {
      if (c.hash == hash) return files[i].content.substr(c.offset, c.size);
    }
  }
  return {};
}

}  // namespace playvane::client::fixture
