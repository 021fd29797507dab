#include "playvane/engine/engine_state.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "playvane/core/text.h"

namespace playvane::engine {

std::string_view job_kind_text(JobKind kind) {
  switch (kind) {
    case JobKind::Install: return "install";
    case JobKind::Update: return "update";
    case JobKind::Repair: return "repair";
  }
  return "install";
}

void set_message(EngineState& state, std::string text) {
  const std::uint64_t id = state.message ? state.message->id + 1 : 1;
  state.message = UserMessage{id, std::move(text)};
}

std::string unicode_lower(std::string_view text) {
  // GLib applies the full lower-case mapping, special cases included (a capital sigma at the end
  // of a word becomes the final form, U+0130 becomes i and a combining dot).
  std::string valid = core::is_valid_utf8(text) ? std::string(text) : core::lossy_utf8(text);
  std::unique_ptr<gchar, decltype(&g_free)> lower(
      g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())), &g_free);
  return lower ? std::string(lower.get()) : valid;
}

std::vector<std::size_t> name_order(const std::vector<GameEntry>& games) {
  // Each name lowered once. std::string compares as unsigned bytes (char_traits<char>::compare
  // uses memcmp), with the shorter first when one is a prefix of the other.
  std::vector<std::string> keys;
  keys.reserve(games.size());
  for (const auto& g : games) keys.push_back(unicode_lower(g.name));
  std::vector<std::size_t> order(games.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

void sort_games_by_name(std::vector<GameEntry>& games) {
  std::vector<GameEntry> sorted;
  sorted.reserve(games.size());
  for (std::size_t i : name_order(games)) sorted.push_back(std::move(games[i]));
  games = std::move(sorted);
}

void sort_games_by_name(GameTable& games) { games.sort_by_name(); }

GameEntry* find_game(EngineState& state, std::string_view slug) { return state.games.find(slug); }

const GameEntry* find_game(const EngineState& state, std::string_view slug) { return state.games.find(slug); }

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace playvane::engine
