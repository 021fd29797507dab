// Giving a game's claim (GameClaim) back when the work that took it ends.
//
// Threading: the destructor takes the state lock for the one field and notifies `changed`.
#pragma once

#include <cstdint>
#include <string>

#include "playvane/engine/engine.h"

namespace playvane::engine {

// Claims `game` for `claim` under a number of its own, which it gives (caller holds the state lock).
inline std::uint64_t take_claim(EngineState& s, GameEntry& game, GameClaim claim) {
  game.claim = claim;
  game.claim_id = ++s.last_claim_id;
  return game.claim_id;
}

// Gives the claim back (caller holds the state lock).
inline void give_claim_back(GameEntry& game) {
  game.claim = GameClaim::None;
  game.claim_id = 0;
}

// Held by the work that took the claim under the state lock. Whichever way that work ends, the
// claim is cleared, unless the work gave it back itself in its own table change (released()).
// With an `id`, only that claim: letting go of the game gave it back already, and the game may
// have been claimed again since.
class HeldClaim {
 public:
  HeldClaim(Engine& engine, std::string slug, GameClaim claim, std::uint64_t id = 0)
      : engine_(engine), slug_(std::move(slug)), claim_(claim), id_(id) {}
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;
  ~HeldClaim() {
    if (!held_) return;
    engine_.update_state([&](EngineState& s) {
      GameEntry* game = find_game(s, slug_);
      if (game && game->claim == claim_ && (id_ == 0 || game->claim_id == id_)) give_claim_back(*game);
    });
  }
  void released() { held_ = false; }

 private:
  Engine& engine_;
  std::string slug_;
  GameClaim claim_;
  std::uint64_t id_;
  bool held_ = true;
};

}  // namespace playvane::engine
