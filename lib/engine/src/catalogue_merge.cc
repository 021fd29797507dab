// The catalogue step's two writers: the merge into the game table and the name sync into
// install.json.
#include <map>
#include <set>
#include <unordered_map>

#include "playvane/client/game_dirs.h"
#include "playvane/client/state_files.h"
#include "playvane/engine/library_drive_work.h"
#include "playvane/engine/refresh.h"

namespace playvane::engine {

namespace {

bool is_playable(const std::map<std::string, client::ChannelInfo>& channels, const std::string& name) {
  const auto it = channels.find(name);
  return it != channels.end() && it->second.playable;
}

// A game that is not installed follows a branch it can play: "stable" when it can, else the
// first playable branch by name; with none playable the selection stays.
void choose_branch(GameEntry& game) {
  if (is_playable(game.channels, game.channel)) return;
  if (is_playable(game.channels, "stable")) {
    game.channel = "stable";
    return;
  }
  for (const auto& [name, info] : game.channels) {  // a std::map: ascending bytewise order
    if (info.playable) {
      game.channel = name;
      return;
    }
  }
}

}  // namespace

void merge_catalogue(EngineState& state, const std::vector<client::GameInfo>& catalogue) {
  std::set<std::string_view> listed;
  for (const auto& info : catalogue) listed.insert(info.slug);

  // Read through the const view and written only where something differs: a write marks the
  // game changed, and a refresh that changes nothing should not have every game written again.
  auto& games = state.games;
  const GameTable& seen = games;
  // The first entry of each slug, by position (positions stay valid while entries are appended).
  std::unordered_map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < seen.size(); ++i) first.emplace(seen[i].slug, i);
  for (const auto& info : catalogue) {
    auto [at, added] = first.emplace(info.slug, games.size());
    if (added) {
      GameEntry fresh;
      fresh.slug = info.slug;
      fresh.channel = "stable";
      // Its folders are being deleted: no job or Play may start on them until that ends.
      if (state.uninstalls_finishing.contains(info.slug)) fresh.claim = GameClaim::Uninstall;
      games.push_back(std::move(fresh));
    }
    const GameEntry& before = seen[at->second];
    if (before.name == info.name && before.visibility == info.visibility && before.channels == info.channels &&
        (before.installed || is_playable(before.channels, before.channel))) {
      continue;
    }
    GameEntry& game = games[at->second];
    game.name = info.name;
    game.visibility = info.visibility;
    game.channels = info.channels;
    if (!game.installed) choose_branch(game);
  }

  games.erase_if([&](const GameEntry& g) { return !listed.contains(g.slug) && !g.installed && !g.job; });
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!listed.contains(seen[i].slug) && !seen[i].channels.empty()) games[i].channels.clear();
  }
  if (games.size() >= 2) sort_games_by_name(games);
}

void sync_installed_names(Engine& engine, const std::string& library) {
  struct Item {
    client::GameDirs dirs;
    std::string channel;
    std::string name;
  };
  auto items = engine.read_state([&](const EngineState& s) {
    std::vector<Item> out;
    for (const auto& g : s.games) {
      // An uninstall's deletion would race the write and could leave install.json behind.
      if (!g.installed || g.claim == GameClaim::Uninstall || g.installed->path.string() != library) continue;
      auto dirs = client::game_dirs(g.installed->path, g.slug);
      if (!dirs) continue;  // a slug that names no safe folder has no install.json to fix
      out.push_back({std::move(dirs).value(), g.channel, g.name});
    }
    return out;
  });
  if (items.empty()) return;
  // On the drive's thread: a library that does not answer is left for a later refresh.
  (void)run_on_library_drive(engine, library, [items = std::move(items)] {
    for (const auto& item : items) {
      auto state = client::read_install_state(item.dirs.state_dir);
      if (!state || !state->has_value()) continue;
      const client::InstallState& stored = **state;
      if (stored.channel != item.channel || stored.name == item.name) continue;
      (void)client::write_install_state(item.dirs.state_dir, stored.game, item.channel, item.name);
    }
  });
}

}  // namespace playvane::engine
