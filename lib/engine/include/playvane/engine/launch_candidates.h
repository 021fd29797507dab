// Proposing the file that starts a game: the files of a build folder that look like something to
// start, and the order in which the page offers them.
//
// Threading: pure over the file system; no engine state. Call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace playvane::engine {

// How deep below the build folder a launch file may lie: "a/b/c" is found, "a/b/c/d" is not.
inline constexpr std::size_t kLaunchSearchDepth = 3;

// The files under `folder` (down to kLaunchSearchDepth, symbolic links neither entered nor taken)
// whose extension is a launch extension (sh, exe, bat, x86_64, command, appimage; any ASCII case)
// or that carry an execute bit. Each is its path relative to `folder`, components joined by "/",
// bytes that are not UTF-8 shown as U+FFFD; in walk order. A `folder` that is itself such a file
// gives one empty text. Never fails: what cannot be read contributes nothing.
std::vector<std::string> find_launch_candidates(const std::filesystem::path& folder);

// Whether `a` comes before `b`: fewer "/" first, then bytewise, a prefix before the longer text.
// A strict order, so a sort with it does not depend on the walk order.
bool launch_candidate_order(std::string_view a, std::string_view b);

}  // namespace playvane::engine
