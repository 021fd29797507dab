// Text rules for request addresses and messages: the URL standard's parsing steps that matter to
// the publisher's paths, form encoding of query pairs, and lossy UTF-8 for shown paths.
#pragma once

#include <string>
#include <string_view>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::publisher {

// Parses `text` as the URL standard does for an http(s) address, as far as our requests need:
// leading and trailing C0 controls and spaces go, tabs and line breaks anywhere go, the fragment
// ('#' on) is cut off, '\' in the path becomes '/', and bytes outside the path's and the query's
// allowed sets are percent-encoded (so a space becomes %20). Fails on a text without a scheme or
// without a host.
Result<std::string, core::MessageError> parse_request_url(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits, '*', '-', '.', '_' unchanged, space
// as '+', every other byte as '%' and two upper-case hex digits.
std::string form_encode(std::string_view text);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace playvane::publisher
