// Reading a reply whose JSON has no fixed shape (studio replies, error bodies) into a free-form
// value.
//
// Threading: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "playvane/core/result.h"

namespace playvane::publisher {

// The deepest nesting of arrays and objects a reply may have: the limit of the core JSON reader.
// Copying, comparing or writing out a free-form value recurses once per level, so a deeper reply
// would run the stack out long after it was read.
inline constexpr std::size_t kMaxReplyDepth = 128;

// The text as one JSON value, or the reader's message: "recursion limit exceeded at line L
// column C" (the bracket that went too deep) for nesting beyond kMaxReplyDepth, else the JSON
// library's own words about where the text went wrong.
Result<nlohmann::json, std::string> parse_reply_json(std::string_view text);

}  // namespace playvane::publisher
