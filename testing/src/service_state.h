// The fake service's data and its protocol, apart from the HTTP server: a request goes in as an
// Incoming value and comes out as a Reply.
//
// Threading: every field of State is guarded by `mu`; handle() takes it for the whole of one
// request (requests are small and the service is a test double, so one lock is enough).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "playvane/client/records.h"
#include "playvane/testing/fake_service.h"
#include "studio_state.h"

namespace playvane::testing {

struct Incoming {
  std::string method;
  std::string path;  // decoded
  std::map<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string base_url;  // "http://127.0.0.1:PORT"

  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct ChannelData {
  std::string version;
  std::string pointer_json;
  std::uint64_t total_size = 0;
  std::string published_at;
  bool is_private = false;
  bool joinable = false;
  std::set<std::string> members;  // account tokens that joined
  bool is_protected = false;      // of a studio game: publishing and moving need channel.protected
};

struct GameData {
  std::string name;
  std::map<std::string, ChannelData> channels;
  std::optional<std::string> owner;  // account token allowed to publish; none: anybody signed in
  std::optional<std::string> studio;  // the studio the game belongs to; its roles decide publishing
  bool hidden = false;                // private visibility: no branch is public
};

struct VersionData {
  std::string manifest_json;
  std::string sha256;
  std::uint64_t total_size = 0;
  std::string created_at;
  std::uint64_t order = 0;   // publishing order
  bool exposed = true;       // copied to the public content host
  std::optional<std::uint64_t> expose_left;  // chunks still to copy once copying started
};

struct AccountData {
  std::string email;
  std::string name;
  std::set<std::pair<std::string, std::string>> allowed;  // private (slug, channel) pairs
  bool revoked = false;
  bool platform_admin = false;  // may create studios
};

struct DeviceData {
  std::string user_code;
  std::optional<std::string> token;  // set when approved
  bool denied = false;
  std::chrono::steady_clock::time_point expires;
};

// An issued grant: what its token's payload says.
using GrantData = client::GrantPayload;

struct FakeService::State {
  mutable std::mutex mu;
  std::map<std::string, GameData> games;
  std::map<std::pair<std::string, std::string>, VersionData> versions;  // (slug, version)
  std::map<std::string, std::string> chunks;                            // hash -> stored frame
  std::map<std::string, AccountData> accounts;                          // token -> account
  std::map<std::string, GrantData> grants;                              // issued grant tokens
  std::map<std::string, DeviceData> devices;                            // device_code -> flow
  std::optional<std::string> cdn;
  std::optional<std::string> default_token;
  DeviceFlowOptions device_flow;
  std::chrono::seconds grant_lifetime{3600};
  std::vector<Fault> faults;
  std::vector<LoggedRequest> log;
  std::uint64_t counter = 0;  // for fresh codes and tokens
  std::map<std::string, StudioData> studios;  // by slug

  std::string next_id(const std::string& prefix) { return prefix + std::to_string(++counter); }
  std::string ensure_default_token();  // mu held
  DeviceData* device_by_user_code(const std::string& user_code);  // mu held; null when unknown
};

// Answers one request by the protocol. Takes state.mu.
Reply handle(FakeService::State& state, const Incoming& in);

// Makes `version` of the built game current on the branch, storing its chunks. mu held.
PublishedVersion store_version(FakeService::State& state, const std::string& slug, const core::Manifest& manifest,
                               const std::string& manifest_json, const PublishOptions& options);

// The branch's data; null when the game or the branch is unknown. mu held.
const ChannelData* find_channel(const FakeService::State& state, const std::string& slug, const std::string& channel);

std::string base64url(std::string_view bytes);
Reply json_reply(int status, std::string body);
Reply error_reply(int status, const std::string& message);  // {"error": message}
// The text after "Bearer " in the request's Authorization header; none without one.
std::optional<std::string> bearer_of(const Incoming& in);
// The signed-in account the request's bearer token names (not revoked); null otherwise. mu held.
const AccountData* account_of(const FakeService::State& st, const Incoming& in, std::string* token_out = nullptr);

// ---- studios (studio_access.cc, studio_routes.cc) ----

// The studio API: the reply when the request is one of its calls, else none. mu held.
std::optional<Reply> studio_routes(FakeService::State& st, const Incoming& in, const std::vector<std::string>& parts);
// Publishing to a studio's game, or with an API token: the refusal, if any; `who.applies` tells
// whether the studio's rules decided (else the account rules apply). mu held.
std::optional<Reply> check_studio_publisher(FakeService::State& st, const Incoming& in, const std::string& slug,
                                            StudioPublisher& who);
// Records a version that `who` published in the studio's activity log. mu held.
void note_studio_publish(FakeService::State& st, const StudioPublisher& who, const std::string& slug,
                         const std::string& version, const std::string& channel);
// Whether the account is a member of the studio the game belongs to (members play every branch).
bool studio_member_of_game(const FakeService::State& st, const std::string& slug, const std::string& token);
// The `studios` list of GET /api/me for the account, as JSON text.
std::string studio_list_json(const FakeService::State& st, const std::string& token);
// A branch anybody may use: a public branch of a game whose visibility is public.
bool publicly_reachable(const GameData& game, const ChannelData& channel);
// A moment as the service writes it: "2026-01-02T03:04:05Z" (UTC).
std::string when_text(std::int64_t seconds);
std::string now_text();

}  // namespace playvane::testing
