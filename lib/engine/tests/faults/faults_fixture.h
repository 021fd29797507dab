// The fault tests' rung of the engine fixture ladder: engines pointed at any service address and
// library (a service that goes away, a library on a small disk), the chunk store as the disk
// holds it, and the texts the page shows for each fault.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jobs_fixture.h"
#include "playvane/core/manifest.h"

namespace playvane::engine::test {

class FaultsTest : public JobsTest {
 protected:
  // An engine with `options` whose settings name `api` and the one library `lib`.
  std::shared_ptr<Engine> engine_on(const std::string& api, const std::filesystem::path& lib,
                                    EngineOptions options = quiet_options()) {
    playvane::testing::write_bytes(data_dir() / "settings.json",
                                   "{\"api_url\":\"" + api + "\",\"libraries\":[\"" + lib.string() + "\"]}");
    options.watch_interval = std::chrono::milliseconds(50);
    return make_engine(std::move(options));
  }

  // Every distinct chunk of a build.
  static std::set<std::string> chunk_hashes(const core::Manifest& m) {
    std::set<std::string> out;
    for (const auto& f : m.files)
      for (const auto& c : f.chunks) out.insert(c.hash);
    return out;
  }

  // What the game's chunk folder holds: the names of its files.
  static std::set<std::string> chunk_files(const client::GameDirs& dirs) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dirs.download_dir / "chunks", ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  // Names in the chunk folder that are not whole chunks of the build: a stored chunk is named by
  // its hash and holds exactly the chunk's bytes.
  static std::vector<std::string> half_written(const client::GameDirs& dirs, const core::Manifest& m) {
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& f : m.files)
      for (const auto& c : f.chunks) sizes[c.hash] = c.size;
    std::vector<std::string> out;
    for (const auto& name : chunk_files(dirs)) {
      std::error_code ec;
      const auto it = sizes.find(name);
      if (it == sizes.end() || std::filesystem::file_size(dirs.download_dir / "chunks" / name, ec) != it->second) {
        out.push_back(name);
      }
    }
    return out;
  }

  // The files under a folder, path -> bytes.
  static std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) {
        out[it->path().lexically_relative(root).generic_string()] = playvane::testing::read_bytes(it->path());
      }
    }
    return out;
  }

  // Many small chunks (the service's test sizes), so a download lasts long enough to be hit.
  static std::vector<playvane::testing::FileSpec> many_chunks_build(int files = 12, std::size_t each = 24 << 10) {
    std::vector<playvane::testing::FileSpec> out;
    for (int i = 0; i < files; ++i) {
      out.push_back({"data/part" + std::to_string(i) + ".bin", playvane::testing::random_bytes(each, 500 + i)});
    }
    return out;
  }

  static constexpr const char* kUnreachable = "Can't reach the update server.";
};

}  // namespace playvane::engine::test
