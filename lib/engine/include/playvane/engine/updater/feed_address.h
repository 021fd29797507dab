// Where the launcher looks for its updates, and the checks an address must pass before the
// updater uses it.
//
// Threading: launcher_update_url reads the environment (do not call it while another thread
// changes the environment); the rest are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::engine::updater {

// The feed address: PLAYVANE_LAUNCHER_UPDATE_URL when it is set to valid UTF-8 (exactly as set,
// not trimmed), none when that text is blank (empty or only white space: launcher updates are
// off), and kDefaultFeedUrl when it is unset or not UTF-8.
std::optional<std::string> launcher_update_url();
// The same rule for a given value of the variable (null: unset).
std::optional<std::string> feed_address_from(const char* variable);

// Whether `address` parses as an absolute URL; the error is the parser's message alone (the
// caller writes "The update address {} isn't valid: {}"). Leading and trailing blanks and control
// characters are ignored, as a browser's URL parser does.
Status<core::MessageError> check_url(std::string_view address);

// The address the updater sends to: `address` without its leading and trailing blanks.
std::string_view trim_address(std::string_view address);

// Refuses an address that is not https with "The configured updater endpoint must use a secure
// protocol like `https`.". The address must already pass check_url.
Status<core::MessageError> require_https(std::string_view address);

}  // namespace playvane::engine::updater
