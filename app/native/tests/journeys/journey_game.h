// The game the journeys play, "Night Ferry", as the studio publishes it: version 1.0 and then
// 1.1 on "stable", and 2.0-beta on a private "beta" branch. Its launch file keeps a save beside
// itself (saves/slot1.sav: a file the game created, not part of any build) and then runs until it
// is closed. Also the check of an install folder against a build, byte for byte.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "playvane/testing/game_builder.h"

namespace playvane::app::testing {

inline constexpr const char* kFerrySlug = "night-ferry";
inline constexpr const char* kFerryName = "Night Ferry";
inline constexpr const char* kFerryLaunch = "bin/run.sh";
inline constexpr const char* kFerrySave = "saves/slot1.sav";

// The files of a build: "1.0", "1.1" or "2.0-beta". Between versions some files change, one
// appears (1.1) and one goes (2.0-beta), so an update and a branch switch each add, change and
// remove files.
std::vector<playvane::testing::FileSpec> ferry_build(const std::string& version);

// Success when `dir` holds exactly the build's files (bytes and execute bit) and the `extras`
// (relative path -> bytes), and nothing else; else which files differ and how.
::testing::AssertionResult folder_holds(const std::filesystem::path& dir,
                                        const std::vector<playvane::testing::FileSpec>& build,
                                        const std::map<std::string, std::string>& extras = {});

}  // namespace playvane::app::testing
