// Putting values into request addresses. A slug, branch, version or hash comes from the service
// or the user; encoding it as the component it fills means no value can add a path segment,
// start a query or cut the address short with a fragment. Values that pass their own checks
// (slugs, versions, hex hashes) come out unchanged, so well-formed requests are byte-for-byte
// what they would be without encoding.
//
// Threading: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace playvane::client {

// '%' and two upper-case hex digits.
void percent_encode_byte(std::string& out, unsigned char c);

// A value put into one path segment: every byte outside RFC 3986's segment set (unreserved,
// sub-delims, ':' and '@') percent-encoded, and "." and ".." as %2E and %2E%2E so that they
// name a segment instead of being removed as dot segments.
std::string encode_path_segment(std::string_view text);

// A value put into a query pair: every byte but the unreserved ones (ASCII letters, digits, '-',
// '.', '_', '~') percent-encoded, space as %20, so '#', '&', '+' and '%' reach the service as
// themselves.
std::string encode_query_value(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits, '*', '-', '.', '_' unchanged, space
// as '+', every other byte as '%' and two upper-case hex digits.
std::string form_encode(std::string_view text);

}  // namespace playvane::client
