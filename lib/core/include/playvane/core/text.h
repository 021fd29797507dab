// Small text helpers shared by every library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace playvane::core {

// The quoted form used in messages: a double quote, the value with '"' and '\' escaped by a
// backslash, tab, CR, LF and NUL as \t \r \n \0, every character that cannot be shown as
// \u{hex} (its code point in lower-case hex without leading zeros; a byte that is not valid UTF-8
// as its byte value), then a closing double quote. Characters that cannot be shown are those
// that would hide or disguise text: the C0 and C1 controls and DEL, the format characters
// (category Cf: soft hyphen, zero-width characters, direction marks, embeddings, overrides and
// isolates, the byte order mark, ...), the line and paragraph separators, every space other
// than U+0020, noncharacters and the private-use areas. Everything else, unassigned code points
// included, is written as it is.
std::string quoted(std::string_view value);

// Decodes the UTF-8 sequence that starts at text[at]: its length in bytes with the code point in
// `code_point`, or 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// code points above U+10FFFF included). `at` must be below text.size().
std::size_t decode_utf8(std::string_view text, std::size_t at, std::uint32_t& code_point);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text for showing (paths in messages): each broken sequence, taken as the
// longest prefix that could still have become valid, is replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace playvane::core
