// How a failure of lib/client's HTTP layer becomes a publisher error: the HTTP client's own text,
// with its lower layer's words as the cause. Neither ever holds a header value.
#pragma once

#include "playvane/client/client_error.h"
#include "playvane/core/message_error.h"

namespace playvane::publisher {

core::MessageError message_from_network_error(const client::NetworkError& e);
core::MessageError message_from_client_error(const client::ClientError& e);

}  // namespace playvane::publisher
