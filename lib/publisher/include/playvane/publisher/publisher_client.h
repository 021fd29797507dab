// The client that carries every publishing request and every studio request to the game service,
// always with the signed-in account's bearer token; and the three operations that build, send and
// check any such request.
//
// The HTTP work itself is lib/client's HttpClient (one libcurl layer for the whole program); this
// client only fixes its settings and the publisher's rules for requests and replies.
//
// Threading: a PublisherClient is an immutable value; copies share one HttpClient, which is safe
// for any number of concurrent requests and reuses its connections. A PublisherRequest is a plain
// value owned by one thread until it is sent. A StopSignal may be raised and read from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "playvane/client/http_client.h"
#include "playvane/client/progress.h"
#include "playvane/core/json.h"
#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::publisher {

using core::MessageError;

struct PublisherClientOptions {
  // Fills the user agent "playvane-launcher/{} (linux)"; the engine passes its launcher_version.
  std::string launcher_version = "unknown";
  // From sending until the reply's body has been read. There is deliberately no connect
  // time-out of its own.
  std::chrono::milliseconds request_timeout{120'000};
  // The wait after upload try n is this shifted left by n (250, 500, 1000, 2000 ms). Tests
  // shrink it; nothing else should.
  std::chrono::milliseconds upload_retry_base{250};
};

// Raised by whoever wants the requests in flight to stop: a transfer sent with it is abandoned
// and a retry wait made through it ends early. Neither copied nor moved (waiters hold it).
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise();
  bool raised() const { return flag_.is_cancelled(); }
  // Sleeps for `d` unless the signal is raised first; returns whether it was raised.
  bool wait_for(std::chrono::milliseconds d) const;
  // The flag the HTTP client watches during a transfer.
  const client::CancelFlag& flag() const { return flag_; }

 private:
  client::CancelFlag flag_;
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

class PublisherClient {
 public:
  // `server` loses every trailing '/'; `token`, when present, goes out as "Bearer {}" on every
  // request and never into an error text. Fails only when the HTTP client cannot be set up.
  static Result<PublisherClient, MessageError> create(std::string_view server, std::optional<std::string> token,
                                                      PublisherClientOptions options = {});

  // The server address without trailing '/': the start of every URL and the "origin" header.
  const std::string& base() const { return base_; }
  const std::optional<std::string>& token() const { return token_; }
  const PublisherClientOptions& options() const { return options_; }
  const client::HttpClient& http() const { return *http_; }

 private:
  PublisherClient() = default;

  std::string base_;
  std::optional<std::string> token_;
  PublisherClientOptions options_;
  std::shared_ptr<const client::HttpClient> http_;
};

// A request prepared against one client and not yet sent. A problem found while preparing it (an
// address that is not a URL) is kept and becomes the request's error when it is sent, so nothing
// goes out; a header value with a control byte is refused the same way by the HTTP client.
struct PublisherRequest {
  const PublisherClient* client = nullptr;  // the client outlives its requests
  client::HttpRequest http;
  std::optional<MessageError> error;

  PublisherRequest& header(std::string_view name, std::string_view value);
  // Appends one query pair in application/x-www-form-urlencoded form.
  PublisherRequest& query_pair(std::string_view key, std::string_view value);
  // Raw body bytes; no content type is set.
  PublisherRequest& body(std::string bytes);
  // A compact JSON text as the body, with "content-type" "application/json".
  PublisherRequest& json_body(std::string json_text);
};

// The reply of a request that reached the service. `body_failed`: the body broke off (or its
// time-out ran out) after the status arrived; `body` then holds what did arrive.
struct PublisherReply {
  int status = 0;
  std::string body;
  std::optional<MessageError> body_failed;
};

// A request to `base` followed by `path` exactly, with "origin" and, when the client holds a
// token, "authorization" marked sensitive.
PublisherRequest publisher_request(const PublisherClient& client, std::string method, std::string_view path);

// Sends once. A transport failure (connection, TLS, time-out, a problem carried from
// preparation) is the error, passed on with the HTTP client's own text; any reply that arrives is
// returned whatever its status. Raising `stop` abandons the transfer.
Result<PublisherReply, MessageError> send_request(const PublisherRequest& request,
                                                  const StopSignal* stop = nullptr);

// 2xx: the reply unchanged. Otherwise an error built from the reply's detail (the first string
// among "error_description", "error", "message" of a JSON object body, else the whole body):
// 401 and 403 show the detail alone, every other status "{detail} ({code} {reason})".
Result<PublisherReply, MessageError> check_publisher_response(PublisherReply reply);

// The error of a reply that passed its status check but is not the record that was expected:
// "error decoding response body" with the reader's message as its cause.
MessageError body_decode_error(std::string reader_message);

// Sends a prepared request once, checks the status and returns the whole body text; a body that
// broke off is the error.
Result<std::string, MessageError> checked_body(const PublisherRequest& request);

// Prepares, sends once, checks the status and returns the whole body text. With a body, it is
// sent as compact JSON with "content-type" "application/json".
Result<std::string, MessageError> publisher_request_body(const PublisherClient& client, std::string method,
                                                         std::string_view path,
                                                         std::optional<std::string> json_body);

// The same, with the reply read as the record T by the strict reader.
template <class T>
Result<T, MessageError> publisher_request_json(const PublisherClient& client, std::string method,
                                               std::string_view path, std::optional<std::string> json_body) {
  auto body = publisher_request_body(client, std::move(method), path, std::move(json_body));
  if (!body) return fail(std::move(body).error());
  auto parsed = json::parse<T>(*body);
  if (!parsed) return fail(body_decode_error(parsed.error().text()));
  return std::move(parsed).value();
}

// The same for a studio request, whose reply is any JSON value nested at most 128 levels deep
// (deeper is a decoding error: "recursion limit exceeded at line L column C").
Result<nlohmann::json, MessageError> publisher_request_value(const PublisherClient& client, std::string method,
                                                             std::string_view path,
                                                             std::optional<std::string> json_body);

template <class T>
Result<T, MessageError> publisher_post_json(const PublisherClient& client, std::string_view path,
                                            std::string json_body) {
  return publisher_request_json<T>(client, "POST", path, std::move(json_body));
}

}  // namespace playvane::publisher
