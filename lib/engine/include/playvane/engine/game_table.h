// The game table: the engine's games in game order, each with a revision that moves whenever the
// entry may have changed, so that a snapshot build reads one number per game to know which games
// to copy again.
//
// The revision is moved by the table itself, never by the writer: every way of reaching an entry
// that can change it (the non-const find, operator[], begin/end, insert) gives that entry a fresh
// revision before handing it out, and const access gives none. A writer therefore cannot change a
// game without the next build seeing it. A non-const walk over all games marks them all; a writer
// that changes one game finds it by slug and marks only that one. Moving entries (sort, erase)
// keeps their revisions with them: their content did not change.
//
// Revisions come from one counter for the whole process and are never given twice, so the same
// revision always means the same content, in this table or any copy of it.
//
// Threading: none of its own; it lives in EngineState under the engine's state lock, and a
// reference into it is valid only while that lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "playvane/engine/game_entry.h"

namespace playvane::engine {

class GameTable {
 public:
  using iterator = std::vector<GameEntry>::iterator;
  using const_iterator = std::vector<GameEntry>::const_iterator;

  GameTable() = default;
  GameTable(std::initializer_list<GameEntry> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  const GameEntry& operator[](std::size_t index) const { return entries_[index]; }
  GameEntry& operator[](std::size_t index);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.cbegin(); }
  const_iterator cend() const { return entries_.cend(); }
  // Each marks every game: what the caller does through the iterators is not known here.
  iterator begin();
  iterator end();

  // The first entry with this slug (bytewise), or null.
  const GameEntry* find(std::string_view slug) const;
  GameEntry* find(std::string_view slug);

  void push_back(GameEntry entry);
  iterator insert(const_iterator at, GameEntry entry);
  iterator erase(const_iterator at);
  iterator erase(const_iterator first, const_iterator last);
  void clear();

  // Drops the entries `remove` holds true for; returns how many.
  template <class Pred>
  std::size_t erase_if(Pred remove) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (remove(static_cast<const GameEntry&>(entries_[i]))) continue;
      if (kept != i) {
        entries_[kept] = std::move(entries_[i]);
        revisions_[kept] = revisions_[i];
      }
      ++kept;
    }
    const std::size_t removed = entries_.size() - kept;
    entries_.resize(kept);
    revisions_.resize(kept);
    return removed;
  }

  // Game order (see sort_games_by_name); stable.
  void sort_by_name();

  // One revision per entry, in the entries' order.
  const std::vector<std::uint64_t>& revisions() const { return revisions_; }

 private:
  void mark_all();

  std::vector<GameEntry> entries_;
  std::vector<std::uint64_t> revisions_;
};

}  // namespace playvane::engine
