#include "playvane/publisher/publishing_requests.h"

#include <chrono>
#include <thread>
#include <utility>

#include "url_text.h"

namespace playvane::publisher {

const json::Record<MissingChunks>& json_record(const MissingChunks*) {
  static const auto record = json::Record<MissingChunks>("MissingChunks")
                                 .required("missing", &MissingChunks::missing)
                                 .required("present", &MissingChunks::present);
  return record;
}

namespace {

struct MissingQuery {
  std::vector<std::string> hashes;
};

const json::Record<MissingQuery>& json_record(const MissingQuery*) {
  static const auto record = json::Record<MissingQuery>("MissingQuery").required("hashes", &MissingQuery::hashes);
  return record;
}

// The service's paths take slug, hash and channel as given; each is encoded as the component it
// fills, so a channel holding '#', '&' or '+' names that channel instead of losing its tail to a
// fragment or adding a query pair. Values that pass their checks are sent unchanged.
std::string game_path(std::string_view slug) { return "/api/games/" + encode_path_segment(slug); }

std::string chunk_path(std::string_view slug, std::string_view hash, std::string_view channel) {
  return game_path(slug) + "/chunks/" + encode_path_segment(hash) + "?channel=" + encode_query_value(channel);
}

std::string missing_chunks_path(std::string_view slug, std::string_view channel) {
  return game_path(slug) + "/chunks/missing?channel=" + encode_query_value(channel);
}

// What an upload try is judged by without its body: a 2xx, and a 429 or 5xx that will be tried
// again. The last try's 429 or 5xx, and every other status, are reported with the body's detail.
bool status_alone(int status) { return status >= 200 && status <= 299; }
bool status_or_retry(int status) { return judge_upload_try(0, status) != UploadVerdict::Fail; }

}  // namespace

UploadVerdict judge_upload_try(int attempt, int status) {
  if (status >= 200 && status <= 299) return UploadVerdict::Done;
  const bool transient = status == 0 || status == 429 || (status >= 500 && status <= 599);
  if (!transient) return UploadVerdict::Fail;
  return attempt + 1 < kUploadAttempts ? UploadVerdict::Retry : UploadVerdict::Fail;
}

Result<MissingChunks, MessageError> query_missing_chunks(const PublisherClient& client, std::string_view slug,
                                                         std::string_view channel,
                                                         std::span<const std::string> hashes) {
  MissingQuery query{std::vector<std::string>(hashes.begin(), hashes.end())};
  return publisher_post_json<MissingChunks>(client, missing_chunks_path(slug, channel), json::to_json(query));
}

Status<MessageError> upload_chunk(const PublisherClient& client, std::string_view slug, std::string_view hash,
                                  std::string_view channel, std::uint32_t size,
                                  std::span<const std::uint8_t> frame, const StopSignal* stop) {
  // Every try sends the same request: it is built, and the frame copied into it, once.
  PublisherRequest request = publisher_request(client, "PUT", chunk_path(slug, hash, channel));
  request.header("x-chunk-size", std::to_string(size));
  request.body(std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
  for (int attempt = 0;; ++attempt) {
    request.http.body_unneeded = attempt + 1 < kUploadAttempts ? status_or_retry : status_alone;
    auto sent = send_request(request, stop);

    const int status = sent ? sent->status : 0;
    switch (judge_upload_try(attempt, status)) {
      case UploadVerdict::Done:
        return {};
      case UploadVerdict::Fail:
        if (!sent) return fail(std::move(sent).error());
        return fail(std::move(check_publisher_response(std::move(sent).value())).error());
      case UploadVerdict::Retry:
        break;
    }
    // The reply of a try that is retried is dropped unread; no Retry-After is consulted.
    const auto wait = client.options().upload_retry_base * (1 << attempt);
    if (stop && stop->wait_for(wait)) return fail(MessageError("upload abandoned"));
    if (!stop) std::this_thread::sleep_for(wait);
  }
}

Result<client::ChannelPointer, MessageError> create_version(const PublisherClient& client, std::string_view slug,
                                                            std::string_view version, std::string_view channel,
                                                            const core::Manifest& manifest) {
  PublisherRequest request =
      publisher_request(client, "PUT", game_path(slug) + "/versions/" + encode_path_segment(version));
  request.query_pair("channel", channel);
  request.json_body(core::manifest_to_json(manifest));
  auto body = checked_body(request);
  if (!body) return fail(std::move(body).error());
  auto pointer = client::read_channel_pointer(*body);
  if (!pointer) return fail(body_decode_error(pointer.error().text()));
  return std::move(pointer).value();
}

}  // namespace playvane::publisher
