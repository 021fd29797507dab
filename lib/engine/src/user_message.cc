/*
 * Turns a client error into a sentence for the player: disk shortage in whole megabytes rounded
 * down, an unreachable server as one fixed message, anything else as its own text.
 */
#include "playvane/engine/user_message.h"

namespace playvane::engine {

std::string user_message(const client::ClientError& error) {
  using Kind = client::ClientError::Kind;
  if (error.kind == Kind::DiskSpace) {
    return "Not enough disk space. This needs " + std::to_string(error.need / 1'000'000) +
           " MB and " + std::to_string(error.available / 1'000'000) + " MB is free.";
  }
  if (error.is_unreachable()) return "Can't reach the update server.";
  return error.text();
}

}  // namespace playvane::engine
