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
};

struct GameData {
  std::string name;
  std::map<std::string, ChannelData> channels;
  std::optional<std::string> owner;  // account token allowed to publish; none: anybody signed in
};

struct VersionData {
  std::string manifest_json;
  std::string sha256;
};

struct AccountData {
  std::string email;
  std::string name;
  std::set<std::pair<std::string, std::string>> allowed;  // private (slug, channel) pairs
  bool revoked = false;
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
std::string now_text();

}  // namespace playvane::testing
