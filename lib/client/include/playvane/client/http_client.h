// The HTTP layer under every service request: requests as values, one libcurl-backed client that
// keeps its connections for reuse, and replies with their status and whole body.
//
// Safety rules the client enforces whatever the caller builds:
//  - a header value holding a control byte (below 0x20 other than tab, or 0x7F) is a builder
//    error and the request is never sent;
//  - redirects are followed by the client itself, at most kMaxRedirects hops, never from https
//    to http; when a hop leaves the original host (scheme, host or port), headers marked
//    `sensitive` or `credential` are dropped, so neither "authorization" nor "x-playvane-grant"
//    reaches another server;
//  - a request carrying a `sensitive` header goes out over HTTP/1.1, so the header never enters an
//    HTTP/2 header-compression table (libcurl cannot mark a header as never indexed);
//  - a reply line that is not HTTP (garbage, an unknown version, a status that is not three
//    digits) is a reply that never came: a Send error naming the address.
//
// Threading: HttpClient is safe for concurrent use by any number of threads. Each send uses an
// easy handle from a pool, and each easy handle keeps its own connections (libcurl does not
// support one connection cache used by concurrent threads); only DNS answers and TLS sessions are
// shared, through one share handle. HttpRequest and HttpReply are plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/client/progress.h"
#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::client {

struct HttpHeader {
  std::string name;   // lower case
  std::string value;
  // Kept out of diagnostics and dropped on a redirect to another host ("authorization").
  bool sensitive = false;
  // Not secret to log, but still a credential: dropped on a redirect to another host
  // ("x-playvane-grant").
  bool credential = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // raw bytes; none sends no body
  // When set, the body of a success (2xx) reply is handed here piece by piece as it arrives
  // instead of being kept in HttpReply::body, with the reply's announced Content-Length (none
  // when it sent none). The request's body caps do not apply: the sink judges the length. Returning
  // false aborts the transfer (the reply then carries a body_error).
  // Called on the sending thread only.
  std::function<bool(std::string_view piece, std::optional<std::uint64_t> declared_length)>
      body_sink;
  // Statuses the caller judges without their body (a chunk's 404 or 5xx, an upload's 2xx). For
  // these the body is not kept, and when it has not ended within a second of the headers the
  // transfer is cut there, so a stalled body never costs the whole request time-out. Null: every
  // body is read.
  bool (*body_unneeded)(int status) = nullptr;
  // The most body bytes the caller will take (a chunk's stored size); more, or a larger announced
  // length, ends the transfer with a body error marked `body_too_large`. None: the client's own
  // cap of 256 MiB.
  std::optional<std::size_t> max_body_bytes;

  // Replaces every header of that name (names compare case-insensitively) with one value.
  HttpRequest& set_header(std::string_view name, std::string_view value, bool sensitive = false,
                          bool credential = false);
  // The value of the first header of that name, if any.
  std::optional<std::string> header(std::string_view name) const;
  // Appends key=value to the address's query, both form-encoded.
  HttpRequest& add_query(std::string_view key, std::string_view value);
};

struct HttpReply {
  int status = 0;
  std::vector<std::uint8_t> body;
  // Set when the status line and headers arrived but the body broke off or its time-out ran
  // out; `body` then holds what did arrive.
  std::optional<NetworkError> body_error;
  // Set with `body_error` when the body broke the request's cap: the same bytes would break it
  // again, so the request is not worth repeating.
  bool body_too_large = false;
  // The status was one of the request's `body_unneeded`: `body` is empty, whatever was sent.
  bool body_skipped = false;
  std::string url;       // the address that answered, after redirects
  std::string location;  // a redirect's target, resolved against `url`; empty when none

  std::string_view text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

// The standard reason phrase of a status code ("Service Unavailable"), or "<unknown status code>".
std::string_view reason_phrase(int status);
// "503 Service Unavailable".
std::string status_text(int status);

// "playvane-launcher/{launcher_version} (linux)": the one user agent of the service client and
// the publisher.
std::string launcher_user_agent(std::string_view launcher_version);

struct HttpOptions {
  std::string user_agent;
  // Zero means no connect time-out of its own (the whole-request time-out still applies).
  std::chrono::milliseconds connect_timeout{10000};
  // The whole request, reply body included. Zero means none.
  std::chrono::milliseconds request_timeout{120000};
  // A PEM file of certificate authorities used in place of the system's bundle file (tests
  // trust their own loopback certificate this way). Empty: the system's.
  std::string ca_file;
  // A transfer slower than low_speed_limit bytes per second for low_speed_time is aborted as a
  // time-out, so a stalled server cannot hold a request forever. Zero time: never.
  std::uint32_t low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
};

inline constexpr int kMaxRedirects = 10;

class HttpClient {
 public:
  // Fails with "http client" and the cause when libcurl cannot be set up or the user agent
  // holds a forbidden byte.
  static Result<std::unique_ptr<HttpClient>, core::MessageError> create(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. Fails with a NetworkError when the request
  // cannot be built or sent, gets no reply, or a redirect fails; with Cancelled when the flag is
  // raised during the transfer. A body that breaks off after the status arrived is not a
  // failure here: see HttpReply::body_error.
  Result<HttpReply, ClientError> send(const HttpRequest& request,
                                      const CancelFlag* cancel = nullptr) const;

  const HttpOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace playvane::client
