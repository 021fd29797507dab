/*
 * Keeps game entries beside a parallel vector of revisions, one per entry, drawn from a
 * process-wide counter. Every path that can hand out a mutable entry (operator[], mutable find,
 * begin, end) stamps fresh revisions, so a changed revision marks an entry that may have changed;
 * insert, erase and sort keep both vectors aligned index for index.
 */
#include "playvane/engine/game_table.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>

#include "playvane/engine/engine_state.h"

namespace playvane::engine {

namespace {

// One counter for every table in the process, so that a revision names one content even across
// copies of a table. 0 is never given: an empty build record holds no revision.
std::atomic<std::uint64_t> next_revision{1};

std::uint64_t fresh_revisions(std::size_t count) {
  // Reserves `count` consecutive values in one step, and relaxed order is enough since only
  // uniqueness matters. With the counter at 10, fresh_revisions(3) gives 10 and leaves it at 13.
  return next_revision.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace

GameTable::GameTable(std::initializer_list<GameEntry> entries) {
  for (const auto& g : entries) push_back(g);
}

GameEntry& GameTable::operator[](std::size_t index) {
  revisions_[index] = fresh_revisions(1);
  return entries_[index];
}

void GameTable::mark_all() {
  std::uint64_t revision = fresh_revisions(revisions_.size());
  // The reserved block is consecutive, so each entry gets its own revision.
  for (auto& r : revisions_) r = revision++;
}

GameTable::iterator GameTable::begin() {
  mark_all();
  return entries_.begin();
}

GameTable::iterator GameTable::end() {
  mark_all();
  return entries_.end();
}

const GameEntry* GameTable::find(std::string_view slug) const {
  for (const auto& g : entries_) {
    if (g.slug == slug) return &g;
  }
  return nullptr;
}

GameEntry* GameTable::find(std::string_view slug) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Goes through operator[] so the found entry gets a fresh revision, as the caller may change
    // it.
    if (entries_[i].slug == slug) return &(*this)[i];
  }
  return nullptr;
}

void GameTable::push_back(GameEntry entry) {
  entries_.push_back(std::move(entry));
  revisions_.push_back(fresh_revisions(1));
}

GameTable::iterator GameTable::insert(const_iterator at, GameEntry entry) {
  const auto index = at - entries_.cbegin();
  // The index is taken before the entries insert, which can invalidate `at`.
  revisions_.insert(revisions_.begin() + index, fresh_revisions(1));
  return entries_.insert(at, std::move(entry));
}

GameTable::iterator GameTable::erase(const_iterator at) { return erase(at, at + 1); }

GameTable::iterator GameTable::erase(const_iterator first, const_iterator last) {
  const auto from = first - entries_.cbegin();
  const auto to = last - entries_.cbegin();
  revisions_.erase(revisions_.begin() + from, revisions_.begin() + to);
  return entries_.erase(first, last);
}

void GameTable::clear() {
  entries_.clear();
  revisions_.clear();
}

void GameTable::sort_by_name() {
  // The entries and their revisions take the same new places.
  const std::vector<std::size_t> order = name_order(entries_);
  std::vector<GameEntry> entries;
  std::vector<std::uint64_t> revisions;
  entries.reserve(entries_.size());
  revisions.reserve(entries_.size());
  for (std::size_t i : order) {
    entries.push_back(std::move(entries_[i]));
    revisions.push_back(revisions_[i]);
  }
  entries_ = std::move(entries);
  revisions_ = std::move(revisions);
}

}  // namespace playvane::engine
