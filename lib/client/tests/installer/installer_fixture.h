// Shared helpers of the installer tests: file modes and manifest builders (the temporary folder and
// file helpers are the ones every suite shares).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/core/chunk_codec.h"
#include "playvane/core/hash.h"
#include "playvane/core/manifest.h"
#include "playvane/core/plan.h"
#include "playvane/testing/temp_dir.h"

namespace playvane::client {
namespace fs = std::filesystem;
}

namespace playvane::client::fixture {

using playvane::testing::names_in;
using playvane::testing::random_bytes;
using playvane::testing::read_bytes;
using playvane::testing::TempDir;
using playvane::testing::write_bytes;

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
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
    write_bytes(root / f.path, f.content);
    fs::permissions(root / f.path, f.executable ? fs::perms(0755) : fs::perms(0644));
  }
}

// Stages the update of `slug` from the build `from` (installed first, when given) to `to` in the
// library `root`, as download_and_stage leaves it: staged.json and the new files in staging.
inline GameDirs stage_update(const fs::path& root, const std::string& slug, const std::vector<TestFile>* from,
                             const std::vector<TestFile>& to) {
  GameDirs dirs = *game_dirs(root, slug);
  const core::Manifest target = manifest_for(slug, "2", to);
  fs::create_directories(dirs.state_dir);
  std::optional<core::Manifest> installed;
  if (from != nullptr) {
    installed = manifest_for(slug, "1", *from);
    install_files(dirs.install_dir, *from);
    EXPECT_TRUE(write_installed_manifest(dirs.state_dir, *installed));
  }
  const core::UpdatePlan plan = core::plan_update(installed, target.files);
  StagedUpdate staged{target, {}, {}, plan.remove};
  fs::create_directories(dirs.download_dir / "staging");
  for (const auto& f : plan.files) {
    staged.build.push_back(f.path);
    for (const auto& t : to) {
      if (t.path == f.path) install_files(dirs.download_dir / "staging", {t});
    }
  }
  for (const auto& f : plan.chmod) staged.chmod.push_back(f.path);
  EXPECT_TRUE(write_staged(dirs.download_dir, staged));
  return dirs;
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

// How many descriptors this process has open: a component that holds files or folders open must
// give them all back.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace playvane::client::fixture
