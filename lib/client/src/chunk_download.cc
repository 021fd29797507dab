// Chunk downloads: a fixed retry schedule, then the shared download budget.
#include <zstd.h>

#include <algorithm>
#include <thread>

#include "playvane/client/remote_client.h"
#include "playvane/client/url_encode.h"
#include "playvane/core/chunk_codec.h"

namespace playvane::client {
namespace {

constexpr int kMaxRetries = 4;  // 5 attempts in all
// How often a wait looks at the cancel flag: short enough that a cancel feels immediate, long
// enough to cost nothing.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
// The largest zstd frame a chunk of the largest size can take.
constexpr std::size_t kMaxFrameBytes = ZSTD_COMPRESSBOUND(core::kMaxChunkSize);

// 404, 429 and 5xx are judged by their status alone.
bool status_alone(int s) { return s == 404 || s == 429 || (s >= 500 && s <= 599); }

// What one attempt came to.
struct Attempt {
  enum class Next { Done, Retry, Stop };
  Next next = Next::Stop;
  std::vector<std::uint8_t> body;  // Done
  ClientError error;               // Retry, Stop
};

// The one place that decides whether a chunk attempt is retried: a request that was not sent or
// got no reply, a 429 or 5xx (body not read), or a body that broke off are retried; every other
// status ends the download at once with check_response's error; a cancel ends it too, and so does
// a body larger than the chunk's stored size (it would be as large the next time).
Attempt classify(Result<HttpReply, ClientError> sent) {
  if (!sent.ok()) {
    const bool cancelled = sent.error().kind == ClientError::Kind::Cancelled;
    return {cancelled ? Attempt::Next::Stop : Attempt::Next::Retry, {}, std::move(sent).error()};
  }
  HttpReply reply = std::move(sent).value();
  const int s = reply.status;
  if (s == 429 || (s >= 500 && s <= 599))
    return {Attempt::Next::Retry, {}, ClientError::server("chunk download failed (" + status_text(s) + ")")};
  auto checked = check_response(std::move(reply), "chunk");
  if (!checked.ok()) return {Attempt::Next::Stop, {}, std::move(checked).error()};
  if (checked->body_error) {
    const auto next = checked->body_too_large ? Attempt::Next::Stop : Attempt::Next::Retry;
    return {next, {}, ClientError::from_network(*checked->body_error)};
  }
  return {Attempt::Next::Done, std::move(checked->body), {}};
}

// Sleeps until the deadline; false when the flag was raised first.
bool wait_until(std::chrono::steady_clock::time_point deadline, const CancelFlag& cancel) {
  for (;;) {
    if (cancel.is_cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kCancelPoll));
  }
}

std::chrono::nanoseconds retry_wait(int n, double scale) {
  const double ms = 200.0 * static_cast<double>(1 << n) * scale;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
}

}  // namespace

Result<std::vector<std::uint8_t>, ClientError> download_chunk(const RemoteClient& client, std::string_view hash,
                                                              const std::optional<ChunkScope>& scope,
                                                              const CancelFlag& cancel,
                                                              std::optional<std::uint64_t> zsize) {
  // Fixed once: a content host change during the retries does not move a running download.
  const std::string name = encode_path_segment(hash) + ".zst";
  const std::string url = scope ? client.api() + "/api/private/chunks/" + name + "?game=" +
                                      encode_query_value(scope->game) + "&version=" + encode_query_value(scope->version)
                                : client.cdn_base() + "/chunks/" + name;
  for (int n = 0;; ++n) {
    if (cancel.is_cancelled()) return fail(ClientError::cancelled());
    // The grant is read anew at every attempt: a renewed grant serves the retries.
    HttpRequest request = client.with_grant_header(client.get(url));
    request.body_unneeded = status_alone;
    request.max_body_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(zsize.value_or(kMaxFrameBytes), kMaxFrameBytes));
    Attempt a = classify(client.send(request, &cancel));
    if (a.next == Attempt::Next::Stop) return fail(std::move(a.error));
    if (a.next == Attempt::Next::Retry) {
      if (n >= kMaxRetries) return fail(std::move(a.error));
      if (!wait_until(std::chrono::steady_clock::now() + retry_wait(n + 1, client.options().retry_delay_scale),
                      cancel))
        return fail(ClientError::cancelled());
      continue;
    }
    if (Throttle* t = client.throttle()) {
      // The share is taken before the wait, so a download abandoned while it waits has used it.
      if (!wait_until(t->reserve(a.body.size()), cancel)) return fail(ClientError::cancelled());
    }
    return std::move(a.body);
  }
}

}  // namespace playvane::client
