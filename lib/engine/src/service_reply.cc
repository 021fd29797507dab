/*
 * Sends the engine's own service requests and folds every failure into a ClientError, so callers
 * read only whole, accepted bodies.
 */
#include "service_reply.h"

namespace playvane::engine {

Result<client::HttpReply, client::ClientError> checked_reply(const client::RemoteClient& rc,
                                                             const client::HttpRequest& request,
                                                             std::string_view context) {
  auto sent = rc.send(request);
  if (!sent) return fail(std::move(sent).error());
  auto reply = client::check_response(std::move(sent).value(), context);
  if (!reply) return fail(std::move(reply).error());
  // A reply can pass check_response yet carry a body read error; that error is reported as a
  // network error.
  if (reply->body_error) return fail(client::ClientError::from_network(*reply->body_error));
  return reply;
}

client::ClientError decode_error(const client::HttpReply& reply, std::string detail) {
  return client::ClientError::from_network(client::NetworkError::decode(reply.url, std::move(detail)));
}

}  // namespace playvane::engine
