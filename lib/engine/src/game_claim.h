// Giving a game's claim (GameClaim) back when the work that took it ends.
//
// Threading: the destructor takes the state lock for the one field and notifies `changed`.
#pragma once

#include <string>

#include "playvane/engine/engine.h"

namespace playvane::engine {

// Held by the work that took the claim under the state lock. Whichever way that work ends, the
// claim is cleared, unless the work gave it back itself in its own table change (released()).
class HeldClaim {
 public:
  HeldClaim(Engine& engine, std::string slug, GameClaim claim)
      : engine_(engine), slug_(std::move(slug)), claim_(claim) {}
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;
  ~HeldClaim() {
    if (!held_) return;
    engine_.update_state([&](EngineState& s) {
      GameEntry* game = find_game(s, slug_);
      if (game && game->claim == claim_) game->claim = GameClaim::None;
    });
  }
  void released() { held_ = false; }

 private:
  Engine& engine_;
  std::string slug_;
  GameClaim claim_;
  bool held_ = true;
};

}  // namespace playvane::engine
