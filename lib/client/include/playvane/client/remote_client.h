// The one client of the game service: its address, the shared HTTP client, the content host
// base, the cached access grant and the optional download budget; and the requests the launcher
// reads content with (catalogue, branch pointers, manifests, chunks).
//
// Threading: a RemoteClient is shared by reference counting (std::shared_ptr) and used by many
// threads at once. `cdn` and `grant` each sit under their own read-write lock and the budget's
// clock under a mutex; every lock is held only to copy or replace one value, never across a
// request, a body read or a sleep. The request functions below wait for the network and hold
// no lock while they wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "playvane/client/client_error.h"
#include "playvane/client/http_client.h"
#include "playvane/client/progress.h"
#include "playvane/client/records.h"
#include "playvane/core/json.h"
#include "playvane/core/manifest.h"
#include "playvane/core/message_error.h"
#include "playvane/core/result.h"

namespace playvane::client {

// The cached access grant. Immutable once made.
struct Grant {
  std::string token;  // exactly as the service gave it
  std::map<std::string, std::map<std::string, std::string>> games;  // slug -> branch -> text
  std::uint64_t exp = 0;  // Unix seconds
};

// The download budget shared by every chunk download of one client.
class Throttle {
 public:
  explicit Throttle(std::uint64_t bps);  // bps > 0; the clock starts now
  std::uint64_t bps() const { return bps_; }
  // Moves the shared clock forward by `bytes` / bps from the later of now and the clock, and
  // gives the instant at which this download may complete.
  std::chrono::steady_clock::time_point reserve(std::uint64_t bytes);

 private:
  std::uint64_t bps_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_;
};

// The value of PLAYVANE_THROTTLE_BPS read as a budget: an optional '+', then digits only, at most
// 2^64-1, not 0. Anything else (and no text) means no budget.
std::optional<std::uint64_t> parse_throttle_bps(const char* text);

struct ClientOptions {
  std::string launcher_version = "unknown";
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{120000};
  // The chunk retry waits are 400, 800, 1600 and 3200 ms times this factor (tests shrink it).
  double retry_delay_scale = 1.0;
  // Read PLAYVANE_THROTTLE_BPS; when false, `throttle_bps` (0: none) is the budget instead.
  bool throttle_from_env = true;
  std::uint64_t throttle_bps = 0;
};

// The private path's game and version of a chunk.
struct ChunkScope {
  std::string game;
  std::string version;
};

class RemoteClient {
 public:
  // Fails with "http client" and its cause when the HTTP client cannot be built.
  static Result<std::shared_ptr<RemoteClient>, core::MessageError> create(
      std::string_view server_address, ClientOptions options = {});

  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // The server address without trailing '/'.
  const std::string& api() const { return api_; }
  const ClientOptions& options() const { return options_; }
  const HttpClient& http() const { return *http_; }
  // The budget, when PLAYVANE_THROTTLE_BPS (or the options) set one.
  Throttle* throttle() const { return throttle_.get(); }

  // ---- content host ----
  // The setters are const: the client is shared read-only and these two values are its only
  // mutable state, each under its own lock.
  std::string cdn_base() const;
  // Trims white space, removes trailing '/'; none or an empty text restores "{api}/cdn".
  void set_cdn_base(std::optional<std::string_view> value) const;

  // ---- access grant ----
  // Decodes the token's first segment; an unreadable token empties the cache. Never fails.
  void set_grant(std::optional<std::string_view> token) const;
  std::shared_ptr<const Grant> current_grant() const;
  // Adds "x-playvane-grant" with the cached token; no header at all when none is cached.
  HttpRequest with_grant_header(HttpRequest request) const;
  bool grant_covers(std::string_view slug, std::string_view branch) const;

  // ---- requests ----
  // A GET of a full address (no headers beyond the client's own).
  HttpRequest get(std::string url) const;
  // A POST of `json_body` (compact JSON text) to "{api}{path}", with "origin" and
  // "content-type: application/json", and "authorization: Bearer …" (sensitive) when given.
  HttpRequest post_json(std::string_view path, std::optional<std::string_view> bearer,
                        std::string json_body) const;
  template <class T>
  HttpRequest post_record(std::string_view path, std::optional<std::string_view> bearer,
                          const T& value) const {
    return post_json(path, bearer, json::to_json(value));
  }
  // Sends through the shared HTTP client. The reply is not judged: see check_response.
  Result<HttpReply, ClientError> send(const HttpRequest& request,
                                      const CancelFlag* cancel = nullptr) const;

  ~RemoteClient();

 private:
  RemoteClient(std::string api, ClientOptions options, std::unique_ptr<HttpClient> http);

  const std::string api_;
  const ClientOptions options_;
  const std::unique_ptr<HttpClient> http_;
  const std::unique_ptr<Throttle> throttle_;

  mutable std::shared_mutex cdn_mutex_;
  mutable std::string cdn_;
  mutable std::shared_mutex grant_mutex_;
  mutable std::shared_ptr<const Grant> grant_;
};

// Decodes a grant token's first segment (unpadded base64url, strict) and reads its payload; none
// when any step fails.
std::optional<Grant> decode_grant(std::string_view token);
// Strict unpadded base64url: no '=', no other alphabet, no lone last character, zero fill bits.
std::optional<std::string> decode_base64url(std::string_view text);

// Judges a reply: 2xx passes unchanged; 404 is NotFound with the context; 401/403 are Message
// with the body's JSON "error" text (else "request failed"); anything else is Server with
// "{message} ({code} {reason})".
Result<HttpReply, ClientError> check_response(HttpReply reply, std::string_view context);

// ---- catalogue, branch pointers, manifests ----

// GET {api}/api/games (bearer when given). Sets the content host from the reply's `cdn`.
Result<std::vector<GameInfo>, ClientError> fetch_games(const RemoteClient& client,
                                                       std::optional<std::string_view> bearer);
// Sends a built pointer request and reads the reply as a ChannelPointer (not compared with
// what was asked).
Result<ChannelPointer, ClientError> fetch_pointer(const RemoteClient& client,
                                                  const HttpRequest& request,
                                                  std::string_view context);
// The pointer asked of the server itself: the private path with ?fresh=1 when the grant covers
// the branch, else {api}/api/games/{slug}/channels/{branch}.
Result<ChannelPointer, ClientError> fetch_pointer_fresh(const RemoteClient& client,
                                                        std::string_view slug,
                                                        std::string_view branch);
// The refresh's pointer request: {api}/api/private/channels/{slug}/{branch} when the grant
// covers the branch, else {cdn}/channels/{slug}/{branch}.json; grant header added.
HttpRequest pointer_request(const RemoteClient& client, std::string_view slug,
                            std::string_view branch);
// SHA-256 of the bytes as 64 lower-case hex characters: how a pointer names its manifest.
std::string manifest_digest(std::string_view bytes);
// Fetches the pointer's manifest and checks, in order: SHA-256 of the bytes, JSON, validation,
// game and version equal to the pointer's.
Result<core::Manifest, ClientError> fetch_manifest(const RemoteClient& client,
                                                   const ChannelPointer& pointer);

// ---- chunks ----

// Fetches one stored chunk (one zstd frame; not looked inside). Retries a failed send, a 429 or
// 5xx and a broken body up to 5 attempts in all (waits 400, 800, 1600, 3200 ms); then waits for
// the download budget. A raised `cancel` ends a wait or a transfer with Cancelled.
// The body is taken whole into memory, so it is capped: at `zsize` (the manifest's stored size)
// when given, and always at the largest zstd frame of a 16 MiB chunk. A body beyond the cap is a
// Network body error and is not retried. A 404, 429 or 5xx is judged without its body, so a
// stalled body does not hold the attempt until the request time-out.
Result<std::vector<std::uint8_t>, ClientError> download_chunk(
    const RemoteClient& client, std::string_view hash, const std::optional<ChunkScope>& scope,
    const CancelFlag& cancel = CancelFlag{}, std::optional<std::uint64_t> zsize = std::nullopt);

}  // namespace playvane::client
