// Text rules for request addresses and messages: the URL standard's parsing steps that matter to
// the publisher's paths; the value encoders (lib/client) and lossy UTF-8 (lib/core) it uses.
#pragma once

#include <string>
#include <string_view>

#include "playvane/client/url_encode.h"
#include "playvane/core/message_error.h"
#include "playvane/core/result.h"
#include "playvane/core/text.h"

namespace playvane::publisher {

// Parses `text` as the URL standard does for an http(s) address, as far as our requests need:
// leading and trailing C0 controls and spaces go, tabs and line breaks anywhere go, the fragment
// ('#' on) is cut off, '\' in the path becomes '/', and bytes outside the path's and the query's
// allowed sets are percent-encoded (so a space becomes %20). Fails on a text without a scheme or
// without a host.
Result<std::string, core::MessageError> parse_request_url(std::string_view text);

using client::encode_path_segment;
using client::encode_query_value;

using core::lossy_utf8;

}  // namespace playvane::publisher
