#include "reply_json.h"

#include <optional>

namespace playvane::publisher {
namespace {

// Where the first bracket that opens a level beyond the limit stands (outside strings), as
// "line L column C"; none when the nesting stays within it. A text that is not JSON may be
// counted loosely here; the parser refuses it anyway.
std::optional<std::string> too_deep_at(std::string_view text) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxReplyDepth) return "line " + std::to_string(line) + " column " + std::to_string(column);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json, std::string> parse_reply_json(std::string_view text) {
  // Checked before parsing: the parser itself would read any depth.
  if (auto at = too_deep_at(text)) return fail("recursion limit exceeded at " + *at);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(std::string(e.what()));  // says where the text went wrong
  }
}

}  // namespace playvane::publisher
