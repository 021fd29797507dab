// The catalogue, branch pointers and manifests.
#include <sodium.h>

#include "playvane/client/remote_client.h"
#include "playvane/client/url_encode.h"
#include "playvane/core/hash.h"

namespace playvane::client {
namespace {

// Turns a failed JSON read into a network decode error that names the reply's url. The JSON
// error's text goes into the detail, which NetworkError::text does not show.
ClientError decode_error(const HttpReply& reply, const json::Error& e) {
  return ClientError::from_network(NetworkError::decode(reply.url, e.text()));
}

// Sends the request and passes on only a reply that check_response accepts and whose body
// arrived whole, since every reply here is read as a record.
Result<HttpReply, ClientError> receive(const RemoteClient& client, const HttpRequest& request,
                                       std::string_view context) {
  // Failures are checked in order: first the transport, then the status through check_response (a
  // 404 becomes NotFound named by context), then a body that broke off or ran past its limit.
  auto sent = client.send(request);
  if (!sent.ok()) return fail(std::move(sent).error());
  auto reply = check_response(std::move(sent).value(), context);
  if (!reply.ok()) return fail(std::move(reply).error());
  if (reply->body_error) return fail(ClientError::from_network(*reply->body_error));
  return reply;
}

}  // namespace

// SHA-256 of the raw bytes, returned as hex. The static_assert ties Digest's size to libsodium's
// output size, so a change to Digest stops the build instead of silently breaking the comparison.
std::string manifest_digest(std::string_view bytes) {
  core::Digest d{};
  static_assert(crypto_hash_sha256_BYTES == sizeof d);
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return core::hex_digest(d);
}

Result<std::vector<GameInfo>, ClientError> fetch_games(const RemoteClient& client,
                                                       std::optional<std::string_view> bearer) {
  auto request = client.get(client.api() + "/api/games");
  // Without a bearer the request carries no authorization header.
  if (bearer) request.set_header("authorization", "Bearer " + std::string(*bearer), /*sensitive=*/true);
  auto reply = receive(client, request, "game list");
  if (!reply.ok()) return fail(std::move(reply).error());
  auto games = json::parse<Games>(reply->text());
  if (!games.ok()) return fail(decode_error(*reply, games.error()));
  // Runs only after a successful parse. A list that has no cdn field passes none to set_cdn_base
  // instead of leaving the earlier value in place.
  client.set_cdn_base(games->cdn ? std::optional<std::string_view>(*games->cdn) : std::nullopt);
  return std::move(games->games);
}

Result<ChannelPointer, ClientError> fetch_pointer(const RemoteClient& client, const HttpRequest& request,
                                                  std::string_view context) {
  auto reply = receive(client, request, context);
  if (!reply.ok()) return fail(std::move(reply).error());
  auto pointer = read_channel_pointer(reply->text());
  if (!pointer.ok()) return fail(decode_error(*reply, pointer.error()));
  return std::move(pointer).value();
}

// Serves as the context in errors: slug "demo" and branch "main" give "demo/main", so a 404 reads
// "not found: demo/main".
static std::string pointer_context(std::string_view slug, std::string_view branch) {
  return std::string(slug) + "/" + std::string(branch);
}

// "{slug}/{branch}" with each value encoded as the path segment it fills: a branch name from the
// service cannot add a segment, start a query or cut the address short.
static std::string pointer_path(std::string_view slug, std::string_view branch) {
  return encode_path_segment(slug) + "/" + encode_path_segment(branch);
}

Result<ChannelPointer, ClientError> fetch_pointer_fresh(const RemoteClient& client, std::string_view slug,
                                                        std::string_view branch) {
  // When the grant covers this slug and branch, the request goes to the private API with fresh=1.
  // Otherwise it goes to the public API route, never to the CDN file that pointer_request uses.
  std::string url = client.grant_covers(slug, branch)
                        ? client.api() + "/api/private/channels/" + pointer_path(slug, branch) + "?fresh=1"
                        : client.api() + "/api/games/" + encode_path_segment(slug) + "/channels/" +
                              encode_path_segment(branch);
  return fetch_pointer(client, client.with_grant_header(client.get(std::move(url))),
                       pointer_context(slug, branch));
}

HttpRequest pointer_request(const RemoteClient& client, std::string_view slug, std::string_view branch) {
  const std::string path = pointer_path(slug, branch);
  // Unlike fetch_pointer_fresh, an uncovered pointer is read from the CDN as
  // "{slug}/{branch}.json".
  std::string url = client.grant_covers(slug, branch) ? client.api() + "/api/private/channels/" + path
                                                      : client.cdn_base() + "/channels/" + path + ".json";
  return client.with_grant_header(client.get(std::move(url)));
}

Result<core::Manifest, ClientError> fetch_manifest(const RemoteClient& client, const ChannelPointer& pointer) {
  // A private manifest is addressed by its encoded game and version through the API. A public one
  // uses the pointer's manifest_key under the CDN base, appended as it stands.
  std::string url = pointer.is_private
                        ? client.api() + "/api/private/manifests/" + encode_path_segment(pointer.game) + "/" +
                              encode_path_segment(pointer.version) + ".json"
                        : client.cdn_base() + "/" + pointer.manifest_key;
  auto reply = receive(client, client.with_grant_header(client.get(std::move(url))), "manifest");
  if (!reply.ok()) return fail(std::move(reply).error());

  // The digest is checked first, so bytes that are not the published manifest are never parsed.
  const std::string digest = manifest_digest(reply->text());
  if (digest != pointer.manifest_sha256)
    return fail(ClientError::integrity("manifest digest " + digest + " != " + pointer.manifest_sha256));
  // Parse and validate failures become Content errors, while a wrong digest or a wrong identity
  // becomes an Integrity error.
  auto manifest = core::parse_manifest(reply->text());
  if (!manifest.ok()) return fail(ClientError::from_content(core::ContentError::from_json(manifest.error())));
  if (auto valid = core::validate_manifest(*manifest); !valid.ok())
    return fail(ClientError::from_content(std::move(valid).error()));
  // Refuses a manifest whose digest matches but which names a different game or version than its
  // pointer.
  if (manifest->game != pointer.game || manifest->version != pointer.version)
    return fail(ClientError::integrity("manifest doesn't match its pointer"));
  return std::move(manifest).value();
}

}  // namespace playvane::client
