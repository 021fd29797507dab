/*
 * Builds the file lists of each Night Ferry version for publishing, and checks an install folder
 * against a build. folder_holds sorts the expected files by path and walks them in step with the
 * folder's listing, collecting every difference into one failure message.
 */
#include "journey_game.h"

#include <algorithm>

namespace playvane::app::testing {

namespace fs = std::filesystem;
using playvane::testing::FileSpec;
using playvane::testing::random_bytes;

namespace {

std::string launch_script(const std::string& version) {
  // The save is written only when it is missing, so a save left by an earlier version survives an
  // update. Both paths are relative to where the script runs.
  return "#!/bin/sh\n"
         "# Night Ferry " + version + ": keeps a save beside itself and runs until it is closed.\n"
         "mkdir -p saves\n"
         "[ -f " + std::string(kFerrySave) + " ] || echo \"night-ferry " + version + "\" > " + kFerrySave + "\n"
         "sleep 3600\n";  // ended by the test's process sweep, never by itself
}

}  // namespace

std::vector<FileSpec> ferry_build(const std::string& version) {
  // The level keeps its first 96 KiB across versions, so an update fetches only what changed.
  const std::string level_head = random_bytes(96 * 1024, 11);
  std::vector<FileSpec> files = {{kFerryLaunch, launch_script(version), true}};
  // level.dat grows from 160 KiB in 1.0 (96 + 64) to 176 KiB in 1.1 (96 + 80).
  if (version == "1.0") {
    files.push_back({"data/level.dat", level_head + random_bytes(64 * 1024, 12)});
    files.push_back({"readme.txt", "Night Ferry 1.0\n"});
  } else if (version == "1.1") {
    files.push_back({"data/level.dat", level_head + random_bytes(80 * 1024, 13)});
    files.push_back({"data/music.ogg", random_bytes(40 * 1024, 14)});
    files.push_back({"readme.txt", "Night Ferry 1.1: now with music.\n"});
  } else {
    files.push_back({"data/level.dat", level_head + random_bytes(90 * 1024, 15)});
    files.push_back({"data/music.ogg", random_bytes(40 * 1024, 14)});
  }
  return files;
}

::testing::AssertionResult folder_holds(const fs::path& dir, const std::vector<FileSpec>& build,
                                        const std::map<std::string, std::string>& extras) {
  std::vector<FileSpec> want = build;
  for (const auto& [path, bytes] : extras) want.push_back({path, bytes, false});
  // The merge below needs both lists in the same path order. An extra that repeats a build path is
  // kept twice and is then reported missing.
  std::sort(want.begin(), want.end(), [](const FileSpec& a, const FileSpec& b) { return a.path < b.path; });
  const auto have = playvane::testing::read_folder(dir);
  if (!have) return ::testing::AssertionFailure() << dir << " cannot be read";

  std::string wrong;
  std::size_t i = 0, j = 0;
  while (i < want.size() || j < have->size()) {
    // Example: want [a, c] and have [a, b] match a. Then b is not expected since b < c, and c is
    // missing once have runs out.
    if (j == have->size() || (i < want.size() && want[i].path < (*have)[j].path)) {
      wrong += "\n  missing: " + want[i++].path;
    } else if (i == want.size() || (*have)[j].path < want[i].path) {
      wrong += "\n  not expected: " + (*have)[j++].path;
    } else {
      const FileSpec& w = want[i++];
      const FileSpec& h = (*have)[j++];
      if (w.bytes != h.bytes) {
        // Only the sizes go into the message, not the bytes.
        wrong += "\n  different bytes: " + w.path + " (" + std::to_string(h.bytes.size()) + " bytes, expected " +
                 std::to_string(w.bytes.size()) + ")";
      }
      if (w.executable != h.executable) wrong += "\n  execute bit wrong: " + w.path;
    }
  }
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << dir << " does not hold the expected files:" << wrong;
}

}  // namespace playvane::app::testing
