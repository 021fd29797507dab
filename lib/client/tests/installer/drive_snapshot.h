// What a game's folder holds, to compare before and after an apply onto another drive: every
// entry below it, with the bytes and mode of each file, so that a temporary left behind, a file
// half-replaced or a lost executable bit shows.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "playvane/client/apply_staged.h"

namespace playvane::client::fixture {

using Snapshot = std::map<std::string, std::pair<std::string, mode_t>>;

// Every entry under a folder (followed when it is a link); folders show as "<folder>".
inline Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).native();
    out[rel] = e.is_regular_file() ? std::make_pair(read_bytes(e.path()), mode_of(e.path()))
                                   : std::make_pair(std::string("<folder>"), mode_t{0});
  }
  return out;
}

// The snapshot of a folder holding exactly `files`, installed with a umask of 022.
inline Snapshot as_snapshot(const std::vector<TestFile>& files) {
  Snapshot out;
  for (const auto& f : files) {
    out[f.path] = {f.content, f.executable ? 0755u : 0644u};
    for (fs::path up = fs::path(f.path).parent_path(); !up.empty(); up = up.parent_path()) {
      out[up.native()] = {"<folder>", 0};
    }
  }
  return out;
}

// A test whose snapshots compare modes: the umask they assume (022) for the test's life.
class SnapshotUmaskTest : public ::testing::Test {
 protected:
  SnapshotUmaskTest() : old_umask_(::umask(022)) {}
  ~SnapshotUmaskTest() override { ::umask(old_umask_); }

 private:
  mode_t old_umask_;
};

// apply_staged, with `began` set when it went as far as its changes (before_changes was asked):
// an apply that must stop before any change leaves it false.
inline Result<std::optional<std::string>, ClientError> apply_noting_changes(const GameDirs& dirs, bool& began) {
  began = false;
  return apply_staged(dirs, [&]() -> Status<ClientError> {
    began = true;
    return {};
  });
}

}  // namespace playvane::client::fixture
