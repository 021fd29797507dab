/*
 * Looks for a launcher update newer than the running version and downloads it. Updater::create
 * checks that the endpoint is well formed and https, parses the running version and public key,
 * and builds the HTTP client the Updater then owns. check fetches the feed under a size cap,
 * treats status 204 or an entry that is not newer as no update, and parses the rest. download
 * fetches the payload under its own cap, verifies its signature and then its format before handing
 * back the bytes.
 */
#include "playvane/engine/updater/updater.h"

#include <utility>

#include "playvane/client/http_client.h"
#include "playvane/engine/updater/feed_address.h"
#include "playvane/engine/updater/update_payload.h"

namespace playvane::engine::updater {
namespace {

// The network failure in words, with libcurl's reason ("Timeout was reached") when it gave one.
std::string describe(const client::ClientError& e) {
  // Non-network errors, and network errors without a detail, use the error's own text.
  if (e.kind != client::ClientError::Kind::Network || e.network.detail.empty()) return e.text();
  return e.network.text() + ": " + e.network.detail;
}

// The same wording for a failure while streaming a body.
std::string describe(const client::NetworkError& e) {
  return e.detail.empty() ? e.text() : e.text() + ": " + e.detail;
}

bool is_success(int status) { return status >= 200 && status < 300; }

// One GET whose success body is collected up to `max` bytes; `on_piece` hears of every piece.
struct Fetched {
  // The status is kept so each caller decides what 204 and other non-2xx codes mean.
  int status = 0;
  std::vector<std::uint8_t> body;
};

Result<Fetched, core::MessageError> fetch(const client::HttpClient& http, client::HttpRequest request,
                                          std::uint64_t max, const std::string& too_large,
                                          const PieceFn& on_piece) {
  std::vector<std::uint8_t> body;
  bool over = false;
  // Refuses as soon as the declared length or the bytes so far would pass max: with max 100 and a
  // declared 150, the first piece is refused before any byte is kept.
  request.body_sink = [&](std::string_view piece, std::optional<std::uint64_t> declared) {
    if ((declared && *declared > max) || body.size() + piece.size() > max) {
      over = true;
      return false;
    }
    // Reserved once, on the first piece, from a declared length already known to be within max.
    if (body.empty() && declared) body.reserve(*declared);
    body.insert(body.end(), piece.begin(), piece.end());
    if (on_piece) on_piece(piece.size(), declared);
    return true;
  };
  auto reply = http.send(request);
  // Tested before the reply's own error, so a refused body is reported as too large rather than as
  // whatever failure send returns.
  if (over) return fail(core::MessageError(too_large));
  if (!reply.ok()) return fail(core::MessageError(describe(reply.error())));
  // A broken body fails only a success status; for other statuses the callers report the status
  // instead.
  if (reply->body_error && is_success(reply->status))
    return fail(core::MessageError(describe(*reply->body_error)));
  return Fetched{reply->status, std::move(body)};
}

}  // namespace

Result<Updater, core::MessageError> Updater::create(UpdaterOptions options) {
  // A copy, because options.endpoint is replaced with the trimmed form below while messages quote
  // the text as given.
  const std::string endpoint = options.endpoint;
  if (auto ok = check_url(endpoint); !ok.ok()) {
    return fail(core::MessageError("The update address " + endpoint + " isn't valid: " + ok.error().text()));
  }
  if (auto ok = require_https(endpoint); !ok.ok()) return fail(std::move(ok).error());
  options.endpoint = std::string(trim_address(endpoint));

  auto running = parse_version(options.running_version);
  if (!running.ok()) return fail(std::move(running).error().context("the running launcher's version"));
  auto key = parse_public_key(options.pubkey);
  if (!key.ok()) return fail(std::move(key).error());

  client::HttpOptions http;
  http.user_agent = client::launcher_user_agent(
      options.user_agent_version.empty() ? options.running_version : options.user_agent_version);
  http.connect_timeout = options.connect_timeout;
  // The request timeout is zeroed rather than taken from options; only the connect and low-speed
  // limits come from them.
  http.request_timeout = std::chrono::milliseconds(0);
  http.ca_file = options.ca_file;
  http.low_speed_limit = options.low_speed_limit;
  http.low_speed_time = options.low_speed_time;
  auto client = client::HttpClient::create(std::move(http));
  if (!client.ok()) return fail(std::move(client).error());
  return Updater(std::move(options), std::move(running).value(), *key, std::move(client).value());
}

Updater::Updater(UpdaterOptions options, Version running, PublicKey key,
                 std::unique_ptr<client::HttpClient> http)
    : options_(std::move(options)), running_(std::move(running)), key_(key), http_(std::move(http)) {}
Updater::Updater(Updater&&) noexcept = default;
Updater& Updater::operator=(Updater&&) noexcept = default;
Updater::~Updater() = default;

Result<std::optional<Update>, core::MessageError> Updater::check() const {
  client::HttpRequest request;
  request.url = options_.endpoint;
  request.set_header("accept", "application/json");
  auto fetched = fetch(*http_, std::move(request), options_.max_feed_bytes,
                       "the update feed is larger than " + std::to_string(options_.max_feed_bytes) + " bytes",
                       {});
  if (!fetched.ok()) return fail(std::move(fetched).error());
  if (fetched->status == 204) return std::optional<Update>();  // the feed's way to say "nothing new"
  if (!is_success(fetched->status)) {
    return fail(core::MessageError("Feed request failed with status: " + client::status_text(fetched->status)));
  }
  const std::string_view text(reinterpret_cast<const char*>(fetched->body.data()), fetched->body.size());
  // The target and package kind select which feed entry becomes the update.
  auto update = parse_feed(text, options_.target, options_.package_kind);
  if (!update.ok()) return fail(std::move(update).error());
  // An update that is not newer than the running version is reported as none, as a 204 is.
  if (!is_newer(update->version, running_)) return std::optional<Update>();
  return std::optional<Update>(std::move(update).value());
}

Result<std::vector<std::uint8_t>, core::MessageError> Updater::download(const Update& update,
                                                                        const PieceFn& on_piece) const {
  // The download address comes from the feed, so it is held to https here as well.
  if (auto ok = require_https(update.url); !ok.ok()) {
    return fail(core::MessageError("the download address of the update must use https"));
  }
  client::HttpRequest request;
  request.url = update.url;
  request.set_header("accept", "application/octet-stream");
  auto fetched = fetch(*http_, std::move(request), options_.max_download_bytes,
                       "the download is larger than " + std::to_string(options_.max_download_bytes) +
                           " bytes, the most a launcher update may be",
                       on_piece);
  if (!fetched.ok()) return fail(std::move(fetched).error());
  if (!is_success(fetched->status)) {
    return fail(core::MessageError("Download request failed with status: " + client::status_text(fetched->status)));
  }
  // The signature is checked before the payload's format, so check_update_payload only ever sees
  // bytes that passed verify_update.
  if (auto ok = verify_update(fetched->body, update.signature, key_, update.version_text,
                              options_.require_signed_version);
      !ok.ok())
    return fail(std::move(ok).error());
  if (auto ok = check_update_payload(fetched->body, update.package_kind); !ok.ok()) return fail(std::move(ok).error());
  return std::move(fetched->body);
}

}  // namespace playvane::engine::updater
