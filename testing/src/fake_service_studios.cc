// Seeding studios: the FakeService methods that set up studios, their members and games.
#include "playvane/testing/fake_service.h"

#include "service_state.h"

namespace playvane::testing {

// Indexing by slug creates the studio on first use. A second call with the same slug renames it
// and appends another owner entry rather than replacing the first.
void FakeService::add_studio(const std::string& slug, const std::string& name, const std::string& owner_token) {
  std::lock_guard lock(state_->mu);
  StudioData& s = state_->studios[slug];
  s.name = name;
  s.members.push_back({owner_token, "owner", now_text()});
}

// An unknown studio slug creates an unnamed studio. The same token added twice is stored twice.
void FakeService::add_studio_member(const std::string& studio, const std::string& token, const std::string& role) {
  std::lock_guard lock(state_->mu);
  state_->studios[studio].members.push_back({token, role, now_text()});
}

void FakeService::add_studio_game(const std::string& studio, const std::string& slug, const std::string& name,
                                  bool is_private) {
  std::lock_guard lock(state_->mu);
  GameData& g = state_->games[slug];
  g.name = name;
  g.studio = studio;
  g.hidden = is_private;
  // The slug is appended on every call, so seeding the same game twice lists it twice in the
  // studio.
  state_->studios[studio].games.push_back(slug);
}

void FakeService::set_platform_admin(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->accounts[token].platform_admin = true;
}

}  // namespace playvane::testing
