// libcurl under HttpClient. Redirects are followed here rather than by libcurl: libcurl would
// resend custom headers (the access grant) to any host a redirect names, and its own
// CURLOPT_UNRESTRICTED_AUTH only covers "authorization".
#include "playvane/client/http_client.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "curl_handles.h"
#include "redirect.h"

namespace playvane::client {
namespace {

// A control byte is not a valid header value and must never reach the wire (a token with a line
// break would otherwise inject headers).
bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  }
  return true;
}

NetworkError::Cause cause_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NetworkError::Cause::Connect;
    case CURLE_OPERATION_TIMEDOUT: return NetworkError::Cause::Timeout;
    default: return NetworkError::Cause::Other;
  }
}

// No reply of the service comes near this (chunks are a few MiB, manifests a few MiB at most);
// a server that sends more is cut off instead of filling memory.
constexpr std::size_t kMaxBodyBytes = 256u * 1024 * 1024;
constexpr std::size_t kMaxReserveBytes = 8u * 1024 * 1024;
// How long a body nobody reads may take after its headers. A short one ends well within this and
// leaves the connection open for the next request; a stalled one is cut here.
constexpr auto kUnneededBodyGrace = std::chrono::seconds(1);
// Connections one easy handle keeps: the server, the content host and a redirect's target.
constexpr long kConnectionsPerHandle = 4;

struct Transfer {
  std::vector<std::uint8_t>* body = nullptr;
  const CancelFlag* cancel = nullptr;
  bool (*body_unneeded)(int) = nullptr;
  std::size_t max_body = kMaxBodyBytes;

  bool cancelled = false;
  int final_status = 0;  // status of the last non-1xx response whose headers ended
  bool headers_done = false;
  std::optional<std::uint64_t> announced;  // the content length of the response being read
  bool skipping = false;                   // the body is unneeded: discarded as it comes
  std::chrono::steady_clock::time_point headers_at;
  bool too_large = false;
  // The request's body_sink: a success reply's body goes there instead of into `body`.
  const std::function<bool(std::string_view, std::optional<std::uint64_t>)>* sink = nullptr;
};

bool is_sunk(const Transfer& t) { return t.sink && t.final_status >= 200 && t.final_status < 300; }

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->skipping) return size * n;
  if (is_sunk(*t)) return (*t->sink)(std::string_view(data, size * n), t->announced) ? size * n : 0;
  if (t->body->size() + size * n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body->insert(t->body->end(), reinterpret_cast<std::uint8_t*>(data),
                  reinterpret_cast<std::uint8_t*>(data) + size * n);
  return size * n;
}

// The end of a final response's headers: decides whether the body is kept, and refuses a body
// announced larger than the cap before any of it arrives. Returns false to abort.
bool on_headers_end(Transfer& t) {
  t.headers_done = true;
  if (t.body_unneeded && t.body_unneeded(t.final_status)) {
    t.skipping = true;
    t.headers_at = std::chrono::steady_clock::now();
    return true;
  }
  if (!t.announced || is_sunk(t)) return true;  // a sink judges the length itself
  if (*t.announced > t.max_body) {
    t.too_large = true;
    return false;
  }
  // Sized once for the whole body instead of growing with every write, but only up to what a
  // chunk or a manifest needs: a length the server merely announces must not make 16 requests
  // in flight reserve gigabytes.
  if (*t.announced > 0) t.body->reserve(std::min<std::uint64_t>(*t.announced, kMaxReserveBytes));
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the code follows the first space.
    const auto sp = line.find(' ');
    int code = 0;
    for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      code = code * 10 + (line[i] - '0');
    t->final_status = code;
    t->headers_done = false;
    t->announced.reset();
  } else if (line == "\r\n" || line == "\n") {
    if (t->final_status >= 200 && !on_headers_end(*t)) return 0;
  } else if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    t->announced = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->is_cancelled()) {
    t->cancelled = true;
    return 1;  // aborts the transfer
  }
  if (t->skipping && std::chrono::steady_clock::now() - t->headers_at > kUnneededBodyGrace) return 1;
  return 0;
}

}  // namespace

struct HttpClient::Impl {
  HttpOptions options;
  CurlShare share;
  // Easy handles kept for reuse, each with its own open connections (curl_easy_reset keeps
  // them). The pool grows to the largest number of requests that were in flight at once (bounded
  // by the callers: 16 chunk fetches per job), never beyond.
  std::mutex pool_mutex;
  std::vector<CurlEasy> pool;

  CurlEasy take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!pool.empty()) {
        CurlEasy e = std::move(pool.back());
        pool.pop_back();
        curl_easy_reset(e.get());
        return e;
      }
    }
    return CurlEasy(curl_easy_init());
  }
  void give_back(CurlEasy e) {
    if (!e) return;
    std::lock_guard lock(pool_mutex);
    pool.push_back(std::move(e));
  }

  // One hop: no redirect following. Fills `reply` or gives the error.
  Result<HttpReply, ClientError> perform(const HttpRequest& request, const CancelFlag* cancel);
};

Result<HttpReply, ClientError> HttpClient::Impl::perform(const HttpRequest& request,
                                                          const CancelFlag* cancel) {
  const std::string& url = request.url;
  CurlEasy easy = take();
  if (!easy) return fail(ClientError::from_network(NetworkError::builder(url, "curl_easy_init")));
  CURL* h = easy.get();

  CurlList headers;
  bool has_content_type = false;
  bool has_sensitive = false;
  for (const auto& hd : request.headers) {
    if (!is_valid_header_name(hd.name) || !is_valid_header_value(hd.value)) {
      give_back(std::move(easy));
      return fail(ClientError::from_network(
          NetworkError::builder(url, "header " + hd.name + " holds a forbidden byte")));
    }
    if (hd.name == "content-type") has_content_type = true;
    has_sensitive = has_sensitive || hd.sensitive;
    // "name;" is libcurl's way of sending a header with an empty value.
    headers.append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // libcurl would add its own form content type to a POST and "Expect: 100-continue" to large
  // bodies; the service expects neither.
  if (request.body && !has_content_type) headers.append("content-type:");
  headers.append("expect:");

  HttpReply reply;
  Transfer t;
  t.body = &reply.body;
  t.cancel = cancel;
  t.body_unneeded = request.body_unneeded;
  if (request.max_body_bytes) t.max_body = std::min(*request.max_body_bytes, kMaxBodyBytes);
  if (request.body_sink) t.sink = &request.body_sink;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
  // HTTP/2 would put the token into its header-compression table; HTTP/1.1 has none.
  if (has_sensitive) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_limit));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long request_size = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
  char* location = nullptr;
  if ((rc == CURLE_OK || t.skipping) && is_redirect_status(static_cast<int>(status))) {
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  }
  reply.url = url;
  if (location) reply.location = location;  // copied before the handle is reused
  give_back(std::move(easy));

  if (t.cancelled) return fail(ClientError::cancelled());
  reply.status = static_cast<int>(status);
  if (t.skipping) {
    // Whatever became of a body nobody reads, the reply is its status.
    reply.status = t.final_status;
    reply.body.clear();
    reply.body_skipped = true;
    return reply;
  }
  if (rc == CURLE_OK) return reply;

  const auto cause = cause_of(rc);
  // libcurl also says "unsupported protocol" for a reply that is not HTTP; once the request has
  // gone out that is a reply that never came, not a request that could not be built.
  if (rc == CURLE_URL_MALFORMAT || (rc == CURLE_UNSUPPORTED_PROTOCOL && request_size == 0)) {
    return fail(ClientError::from_network(NetworkError::builder(url, curl_easy_strerror(rc))));
  }
  if (t.headers_done && t.final_status >= 200) {
    reply.status = t.final_status;
    reply.body_too_large = t.too_large;
    reply.body_error = NetworkError::body(
        url, cause,
        t.too_large ? "reply body larger than " + std::to_string(t.max_body) + " bytes" : curl_easy_strerror(rc));
    return reply;
  }
  return fail(ClientError::from_network(NetworkError::send(url, cause, curl_easy_strerror(rc))));
}

Result<std::unique_ptr<HttpClient>, core::MessageError> HttpClient::create(HttpOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK)
    return fail(core::MessageError(curl_easy_strerror(global)).context("http client"));
  if (!is_valid_header_value(options.user_agent))
    return fail(core::MessageError("builder error").context("http client"));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->share = CurlShare::make();
  if (!impl->share) return fail(core::MessageError("curl_share_init failed").context("http client"));
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() {
  // Easy handles go before the share handle they use.
  impl_->pool.clear();
}

const HttpOptions& HttpClient::options() const { return impl_->options; }

Result<HttpReply, ClientError> HttpClient::send(const HttpRequest& request, const CancelFlag* cancel) const {
  const auto first = origin_of(request.url);
  if (!first || (first->scheme != "http" && first->scheme != "https"))
    return fail(ClientError::from_network(NetworkError::builder(request.url, "bad address")));

  // The caller's request is sent as it is; a copy (body included, up to a chunk's frame) is only
  // made for a redirect hop.
  const HttpRequest* current = &request;
  HttpRequest hop;
  for (int hops = 0;; ++hops) {
    auto reply = impl_->perform(*current, cancel);
    if (!reply.ok() || !is_redirect_status(reply->status) || reply->location.empty()) return reply;
    if (hops == kMaxRedirects)
      return fail(ClientError::from_network(NetworkError::redirect(request.url, "too many redirects")));
    auto next = next_hop(*current, *first, reply->status, reply->location, request.url);
    if (!next.ok()) return fail(ClientError::from_network(std::move(next).error()));
    hop = std::move(next).value();
    current = &hop;
  }
}

}  // namespace playvane::client
