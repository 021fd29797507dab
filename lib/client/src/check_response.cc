// The one rule that turns a reply status into a ClientError.
#include "playvane/client/remote_client.h"

namespace playvane::client {
namespace {

// The "error" text of a JSON object body; none for anything else (not JSON, not an object, no
// such key, or a value that is not a text). A key given twice keeps its last value.
std::optional<std::string> error_text(std::string_view body) {
  json::Reader r(body);
  if (r.peek() != json::Reader::Kind::Object) return std::nullopt;
  if (!r.begin_object("an object")) return std::nullopt;
  std::optional<std::string> found;
  std::string key;
  while (r.next_key(key)) {
    if (key == "error" && r.peek() == json::Reader::Kind::String) {
      std::string v;
      if (!r.read_string(v)) return std::nullopt;
      found = std::move(v);
    } else {
      if (key == "error") found.reset();
      if (!r.skip_value()) return std::nullopt;
    }
  }
  if (r.failed() || !r.finish()) return std::nullopt;
  return found;
}

}  // namespace

Result<HttpReply, ClientError> check_response(HttpReply reply, std::string_view context) {
  const int s = reply.status;
  if (s >= 200 && s <= 299) return reply;
  if (s == 404) return fail(ClientError::not_found(std::string(context)));
  std::string message = "request failed";
  if (!reply.body_error) {
    if (auto e = error_text(reply.text())) message = std::move(*e);
  }
  if (s == 401 || s == 403) return fail(ClientError::user_message(std::move(message)));
  return fail(ClientError::server(message + " (" + status_text(s) + ")"));
}

}  // namespace playvane::client
