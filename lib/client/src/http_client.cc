// libcurl under HttpClient. Redirects are followed here rather than by libcurl: libcurl would
// resend custom headers (the access grant) to any host a redirect names, and its own
// CURLOPT_UNRESTRICTED_AUTH only covers "authorization".
#include "playvane/client/http_client.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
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

struct Transfer {
  std::vector<std::uint8_t>* body = nullptr;
  const CancelFlag* cancel = nullptr;
  bool cancelled = false;
  int final_status = 0;  // status of the last non-1xx response whose headers ended
  bool headers_done = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body->size() + size * n > kMaxBodyBytes) return 0;  // aborts the transfer
  t->body->insert(t->body->end(), reinterpret_cast<std::uint8_t*>(data),
                  reinterpret_cast<std::uint8_t*>(data) + size * n);
  return size * n;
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
  } else if (line == "\r\n" || line == "\n") {
    if (t->final_status >= 200) t->headers_done = true;
  } else if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    // Sized once for the whole body instead of growing with every write, but only up to what a
    // chunk or a manifest needs: a length the server merely announces must not make 16 requests
    // in flight reserve gigabytes.
    const auto length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    if (length > 0) t->body->reserve(std::min<std::size_t>(length, kMaxReserveBytes));
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->is_cancelled()) {
    t->cancelled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

struct HttpClient::Impl {
  HttpOptions options;
  CurlShare share;
  // Easy handles kept for reuse. The pool grows to the largest number of requests that were in
  // flight at once (bounded by the callers: 16 chunk fetches per job), never beyond.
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
  for (const auto& hd : request.headers) {
    if (!is_valid_header_name(hd.name) || !is_valid_header_value(hd.value)) {
      give_back(std::move(easy));
      return fail(ClientError::from_network(
          NetworkError::builder(url, "header " + hd.name + " holds a forbidden byte")));
    }
    if (hd.name == "content-type") has_content_type = true;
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

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Enough cached connections for every request of a job in flight at once (16) plus the
  // refresh's, so they are reused instead of closed.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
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
  char* location = nullptr;
  if (rc == CURLE_OK && is_redirect_status(static_cast<int>(status))) {
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  }
  reply.url = url;
  if (location) reply.location = location;  // copied before the handle is reused
  give_back(std::move(easy));

  if (t.cancelled) return fail(ClientError::cancelled());
  reply.status = static_cast<int>(status);
  if (rc == CURLE_OK) return reply;

  const auto cause = cause_of(rc);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return fail(ClientError::from_network(NetworkError::builder(url, curl_easy_strerror(rc))));
  }
  if (t.headers_done && t.final_status >= 200) {
    reply.status = t.final_status;
    reply.body_error = NetworkError::body(url, cause, curl_easy_strerror(rc));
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
  if (!first) return fail(ClientError::from_network(NetworkError::builder(request.url, "bad address")));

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
