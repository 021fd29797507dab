/*
 * Turns a lib/client failure into a publisher error; a network error's detail, when not empty,
 * becomes the cause.
 */
#include "http_error.h"

namespace playvane::publisher {

core::MessageError message_from_network_error(const client::NetworkError& e) {
  core::MessageError out(e.text());
  if (!e.detail.empty()) out.chain.push_back(e.detail);
  return out;
}

core::MessageError message_from_client_error(const client::ClientError& e) {
  if (e.kind == client::ClientError::Kind::Network) return message_from_network_error(e.network);
  return core::MessageError(e.text());
}

}  // namespace playvane::publisher
