// The fake service's studios: their members and roles, invitation links, API tokens and activity
// log, and the rules the rest of the service asks about them (who may publish to a studio's game,
// which versions still have to be copied to the public content host).
//
// Threading: the data lives in FakeService::State and is guarded by its `mu`; every function here
// expects that lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace playvane::testing {

struct StudioMemberData {
  std::string account;  // the account's bearer token
  std::string role;     // owner, admin, developer or tester
  std::string joined_at;
};

struct InviteData {
  std::string id;
  std::string code;  // the secret part of the link
  std::string role;
  std::uint64_t uses = 0;
  std::uint64_t max_uses = 1;
  std::int64_t expires = 0;  // unix seconds
  std::optional<std::string> created_by;  // an e-mail
};

struct ApiTokenData {
  std::string id;
  std::string name;
  std::string secret_sha256;  // the token itself is only ever in the reply that created it
  std::vector<std::string> permissions;
  std::optional<std::vector<std::string>> games;  // none: every game of the studio
  std::optional<std::string> last_used_at;
  std::optional<std::int64_t> expires;  // unix seconds
};

struct AuditData {
  std::string created_at;
  std::optional<std::string> user;   // an e-mail
  std::optional<std::string> token;  // an API token's name
  std::string action;
  std::string target;
};

struct StudioData {
  std::string name;
  std::vector<StudioMemberData> members;  // in joining order
  std::vector<std::string> games;         // slugs, in creation order
  std::vector<InviteData> invites;
  std::vector<ApiTokenData> tokens;
  std::vector<AuditData> audit;  // oldest first
};

// Who publishes: filled by studio_publisher for the activity log.
struct StudioPublisher {
  bool applies = false;              // a studio game, or an API token: the studio's rules decided
  std::string studio;
  std::optional<std::string> user;   // e-mail of a signed-in member
  std::optional<std::string> token;  // name of an API token
};

}  // namespace playvane::testing
