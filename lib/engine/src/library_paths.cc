/*
 * Compares library paths by their components, ignoring repeated slashes, a trailing slash and "."
 * parts: "/a//./b/" and "/a/b" both give "/", "a", "b".
 */
#include "playvane/engine/library_paths.h"

#include <string>
#include <vector>

namespace playvane::engine {

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // A leading "." is kept, so "./a" gives ".", "a" and does not equal "a".
    const bool leading_dot = part == "." && out.empty() && start == 0;
    if (!part.empty() && (part != "." || leading_dot)) out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

bool same_library_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

}  // namespace playvane::engine
