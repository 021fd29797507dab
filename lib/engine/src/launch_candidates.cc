#include "playvane/engine/launch_candidates.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "dir_walk.h"
#include "playvane/client/game_dirs.h"
#include "playvane/core/text.h"

namespace playvane::engine {
namespace {

constexpr std::array<std::string_view, 6> kLaunchExtensions = {"sh", "exe", "bat", "x86_64", "command",
                                                                "appimage"};

// The part of `name` after its last '.', unless that '.' starts the name (".sh" and "run" have
// none; "game." has an empty one).
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool has_launch_extension(std::string_view name) {
  const auto ext = extension_of(name);
  if (!ext || !core::is_valid_utf8(*ext)) return false;
  std::string lower(*ext);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kLaunchExtensions.begin(), kLaunchExtensions.end(), lower) != kLaunchExtensions.end();
}

bool has_execute_bit(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  return (st.st_mode & 0111) != 0;
}

// The relative path as the page shows it: components joined by "/", broken UTF-8 as U+FFFD.
std::string candidate_text(const std::filesystem::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    if (!out.empty()) out += '/';
    out += core::lossy_utf8(part.native());
  }
  return out;
}

std::size_t slashes(std::string_view text) { return std::count(text.begin(), text.end(), '/'); }

}  // namespace

std::vector<std::string> find_launch_candidates(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  walk_dir(folder, WalkOptions{.max_depth = kLaunchSearchDepth}, [&](const WalkEntry& entry) {
    if (entry.kind != WalkKind::File) return;
    // The copy an apply makes onto the game's drive is the launcher's, never the game's to start.
    if (entry.relative.begin()->native() == client::kGameDriveStagingName) return;
    if (has_launch_extension(entry.path.filename().native()) || has_execute_bit(entry.path)) {
      found.push_back(candidate_text(entry.relative));
    }
  });
  return found;
}

bool launch_candidate_order(std::string_view a, std::string_view b) {
  const auto sa = slashes(a);
  const auto sb = slashes(b);
  if (sa != sb) return sa < sb;
  // string_view compares bytewise as unsigned char, a prefix before the longer text.
  return a < b;
}

}  // namespace playvane::engine
