// The one mapping from a ClientError to the text the page shows.
#pragma once

#include <string>

#include "playvane/client/client_error.h"

namespace playvane::engine {

// DiskSpace: "Not enough disk space. This needs {} MB and {} MB is free." (MB = 1,000,000 bytes,
// rounded down); a failed connection or a time-out: "Can't reach the update server."; anything
// else: the error's own text.
std::string user_message(const client::ClientError& error);

}  // namespace playvane::engine
