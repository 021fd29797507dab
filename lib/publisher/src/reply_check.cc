// The one rule that turns a publisher reply into success or a message the user reads.
#include <string>

#include "playvane/client/http_client.h"
#include "playvane/publisher/publisher_client.h"
#include "reply_json.h"
#include "url_text.h"

namespace playvane::publisher {
namespace {

// The service's own words about a failure: the first string among the usual error keys of a
// JSON object, else the whole text.
std::string reply_detail(const std::string& text) {
  const auto value = parse_reply_json(text);
  if (value && value->is_object()) {
    for (const char* key : {"error_description", "error", "message"}) {
      const auto it = value->find(key);
      if (it != value->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return text;
}

}  // namespace

Result<PublisherReply, MessageError> check_publisher_response(PublisherReply reply) {
  if (reply.status >= 200 && reply.status <= 299) return reply;
  // A body that broke off reads as no text at all.
  const std::string text = reply.body_failed ? std::string() : lossy_utf8(reply.body);
  const std::string detail = reply_detail(text);
  if (reply.status == 401 || reply.status == 403) return fail(MessageError(detail));
  return fail(MessageError(detail + " (" + client::status_text(reply.status) + ")"));
}

}  // namespace playvane::publisher
