// Small text helpers shared by every library.
#pragma once

#include <string>
#include <string_view>

namespace playvane::core {

// The quoted form used in messages: a double quote, the value with '"' and '\' escaped by a
// backslash, tab, CR, LF and NUL as \t \r \n \0, other control characters (and bytes that are
// not valid UTF-8) as \u{hex}, then a closing double quote.
std::string quoted(std::string_view value);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace playvane::core
