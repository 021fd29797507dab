// The engine's own requests to the game service (access grant, device code, account): send, judge
// the status, and insist on a whole body before it is read as a record.
#pragma once

#include <string>
#include <string_view>

#include "playvane/client/remote_client.h"

namespace playvane::engine {

// Sends the request; passes on only a reply that check_response accepts (with `context`) and
// whose body arrived whole.
Result<client::HttpReply, client::ClientError> checked_reply(const client::RemoteClient& rc,
                                                             const client::HttpRequest& request,
                                                             std::string_view context);

// The error of a whole reply body that is not the record that was expected.
client::ClientError decode_error(const client::HttpReply& reply, std::string detail);

}  // namespace playvane::engine
