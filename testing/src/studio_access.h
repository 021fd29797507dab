// Who may do what in a studio: the roles' permissions, the caller of a studio call, and the
// checks the studio routes share. Every function expects FakeService::State::mu held.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service_state.h"

namespace playvane::testing {

// API tokens are told from session tokens by this prefix.
inline constexpr std::string_view kApiTokenPrefix = "pvt_";

bool is_role(const std::string& role);
bool has_permission(const std::string& role, const std::string& permission);
// The roles a member with `role` may hand out (and take away).
std::vector<std::string> assignable_roles(const std::string& role);
bool may_assign(const std::string& caller_role, const std::string& role);

// A signed-in member calling the studio API about their studio.
struct StudioCaller {
  std::string token;  // the account's bearer token
  const AccountData* account = nullptr;
  std::string slug;
  StudioData* studio = nullptr;
  StudioMemberData* member = nullptr;

  // 403 with the service's text when the member's role lacks the permission.
  std::optional<Reply> refuse_without(const std::string& permission) const;
  // 403 protected_text(branch) when the member's role lacks channel.protected.
  std::optional<Reply> refuse_protected(const std::string& branch) const;
  // Appends an activity entry by this member.
  void record(const std::string& action, const std::string& target) const;
};

// Fills `out` for a call about the studio: 401 signed out, 404 unknown studio, 403 not a member.
std::optional<Reply> studio_caller(FakeService::State& st, const Incoming& in, const std::string& studio,
                                   StudioCaller& out);
// The same for a call about a game: its studio's member (404 unknown game, 403 not a studio's).
std::optional<Reply> game_caller(FakeService::State& st, const Incoming& in, const std::string& game,
                                 StudioCaller& out);
StudioMemberData* find_member(StudioData& studio, const std::string& account);

// Whether publishing to or moving the branch needs channel.protected: a protected branch, or a new
// branch named "stable".
bool is_protected_target(const GameData& game, const std::string& channel);
std::string protected_text(const std::string& channel);

// The 409 reply listing those of the game's versions that are not yet on the public content host;
// none when all of them are.
std::optional<Reply> expose_conflict(const FakeService::State& st, const std::string& game,
                                     const std::vector<std::string>& versions);

}  // namespace playvane::testing
