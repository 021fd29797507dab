/*
 * Builds and sends requests to the publisher service. A PublisherClient holds the trimmed base
 * address, an optional bearer token and one shared HTTP client. publisher_request turns a path
 * into a PublisherRequest, and send_request sends it. checked_body and the publisher_request_*
 * helpers then apply check_publisher_response and, where asked, JSON parsing. StopSignal lets a
 * caller cancel a send through its flag, or wake a timed wait early.
 */
#include "playvane/publisher/publisher_client.h"

#include <utility>

#include "http_error.h"
#include "reply_json.h"
#include "url_text.h"

namespace playvane::publisher {

void StopSignal::raise() {
  {
    // The flag is set under the same mutex the predicate in wait_for reads. A waiter therefore
    // cannot check it, miss the change and then sleep through the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    flag_.cancel();
  }
  woken_.notify_all();
}

// Returns true as soon as raise has been called, or at once if it already was; returns false when
// the whole duration passes without it.
bool StopSignal::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return woken_.wait_for(lock, d, [this] { return flag_.is_cancelled(); });
}

Result<PublisherClient, MessageError> PublisherClient::create(std::string_view server,
                                                              std::optional<std::string> token,
                                                              PublisherClientOptions options) {
  client::HttpOptions http;
  http.user_agent = client::launcher_user_agent(options.launcher_version);
  http.connect_timeout = std::chrono::milliseconds(0);  // none of its own: only the whole request is timed
  http.request_timeout = options.request_timeout;
  auto made = client::HttpClient::create(std::move(http));
  // The HTTP client's own creation error is passed through unchanged.
  if (!made) return fail(std::move(made).error());

  PublisherClient c;
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  c.base_ = std::string(server);
  c.token_ = std::move(token);
  c.options_ = std::move(options);
  // Shared, so copies of the client send through one HTTP client.
  c.http_ = std::shared_ptr<const client::HttpClient>(std::move(made).value());
  return c;
}

PublisherRequest& PublisherRequest::header(std::string_view name, std::string_view value) {
  http.set_header(name, value);
  return *this;
}

PublisherRequest& PublisherRequest::query_pair(std::string_view key, std::string_view value) {
  // A request whose address already failed to parse gets no query pairs; the stored error is what
  // send_request reports.
  if (!error) http.add_query(key, value);
  return *this;
}

PublisherRequest& PublisherRequest::body(std::string bytes) {
  http.body = std::move(bytes);
  return *this;
}

PublisherRequest& PublisherRequest::json_body(std::string json_text) {
  http.body = std::move(json_text);
  http.set_header("content-type", "application/json");
  return *this;
}

PublisherRequest publisher_request(const PublisherClient& client, std::string method, std::string_view path) {
  PublisherRequest r;
  r.client = &client;
  r.http.method = std::move(method);
  const std::string text = client.base() + std::string(path);
  auto url = parse_request_url(text);
  // A parse failure keeps the raw text as the URL and records the error, so the builder calls
  // still chain and the failure surfaces only at send_request, before anything is sent.
  if (url) r.http.url = std::move(url).value();
  else {
    r.http.url = text;
    r.error = std::move(url).error();
  }
  r.http.set_header("origin", client.base());
  // Marked sensitive because the header carries the token.
  if (client.token()) r.http.set_header("authorization", "Bearer " + *client.token(), /*sensitive=*/true);
  return r;
}

Result<PublisherReply, MessageError> send_request(const PublisherRequest& request, const StopSignal* stop) {
  // The stored address error is returned without touching the network.
  if (request.error) return fail(*request.error);
  auto sent = request.client->http().send(request.http, stop ? &stop->flag() : nullptr);
  // Only transport failures end here; any HTTP status, including 4xx and 5xx, comes back as a
  // reply for check_publisher_response to judge.
  if (!sent) return fail(message_from_client_error(sent.error()));
  client::HttpReply& reply = sent.value();
  PublisherReply out;
  out.status = reply.status;
  out.body.assign(reply.text());
  // A body that broke off mid-read is kept as body_failed beside the status and whatever text
  // arrived.
  if (reply.body_error) out.body_failed = message_from_network_error(*reply.body_error);
  return out;
}

MessageError body_decode_error(std::string reader_message) {
  return MessageError(std::move(reader_message)).context("error decoding response body");
}

Result<std::string, MessageError> publisher_request_body(const PublisherClient& client, std::string method,
                                                         std::string_view path,
                                                         std::optional<std::string> json_body) {
  PublisherRequest request = publisher_request(client, std::move(method), path);
  if (json_body) request.json_body(std::move(*json_body));
  return checked_body(request);
}

Result<std::string, MessageError> checked_body(const PublisherRequest& request) {
  auto sent = send_request(request);
  if (!sent) return fail(std::move(sent).error());
  auto checked = check_publisher_response(std::move(sent).value());
  if (!checked) return fail(std::move(checked).error());
  PublisherReply& reply = checked.value();
  // A broken body fails the call only after a 2xx; a non-2xx reply has already failed above with
  // its status message.
  if (reply.body_failed) return fail(std::move(*reply.body_failed));
  return std::move(reply.body);
}

Result<nlohmann::json, MessageError> publisher_request_value(const PublisherClient& client, std::string method,
                                                             std::string_view path,
                                                             std::optional<std::string> json_body) {
  auto body = publisher_request_body(client, std::move(method), path, std::move(json_body));
  if (!body) return fail(std::move(body).error());
  auto value = parse_reply_json(*body);
  // Bodies nested deeper than kMaxReplyDepth also fail here, with the parser's message wrapped as
  // a decode error.
  if (!value) return fail(body_decode_error(std::move(value).error()));
  return std::move(value).value();
}

}  // namespace playvane::publisher
