// The libraries each command names, as the keys of its turn (command_turns.h), read when the page
// sends it. The first library of the settings is where an install that names none goes, so a
// command that changes which library is first names it too, under kFirstLibraryKey.
#include <algorithm>

#include "commands.h"

namespace playvane::app {

namespace {

// Not a path: never a library's.
constexpr std::string_view kFirstLibraryKey = "\n(the first library)";

std::optional<std::string> first_library_path(const engine::Engine& engine) {
  return engine.read_state([](const engine::EngineState& s) -> std::optional<std::string> {
    if (s.settings.libraries.empty()) return std::nullopt;
    return s.settings.libraries.front();
  });
}

std::optional<std::string> text_arg(std::string_view command, const CommandArgs& args, std::string_view key) {
  auto read = ArgReader(command, args).optional_text(key);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

}  // namespace

std::vector<std::string> install_turn_keys(const engine::Engine& engine, const CommandArgs& args) {
  if (auto library = text_arg("install", args, "library")) return {*library};
  std::vector<std::string> keys{std::string(kFirstLibraryKey)};
  if (auto first = first_library_path(engine)) keys.push_back(*first);
  return keys;
}

std::vector<std::string> set_channel_turn_keys(const engine::Engine& engine, const CommandArgs& args) {
  auto slug = text_arg("set_channel", args, "slug");
  if (!slug) return {};
  return engine.read_state([&](const engine::EngineState& s) -> std::vector<std::string> {
    const auto* game = engine::find_game(s, *slug);
    if (game == nullptr || !game->installed) return {};
    return {game->installed->path.string()};
  });
}

std::vector<std::string> uninstall_turn_keys(const engine::Engine& engine, const CommandArgs& args) {
  auto slug = text_arg("uninstall", args, "slug");
  if (!slug) return {};
  return engine.read_state([&](const engine::EngineState& s) -> std::vector<std::string> {
    const auto* game = engine::find_game(s, *slug);
    if (game == nullptr || !game->installed) return {};
    return {game->installed->path.string()};
  });
}

std::vector<std::string> add_library_turn_keys(const engine::Engine&, const CommandArgs& args) {
  auto path = text_arg("add_library", args, "path");
  if (!path) return {};
  // The library is made in the chosen folder, or in Playvane inside it.
  return {*path, (std::filesystem::path(*path) / "Playvane").string()};
}

std::vector<std::string> list_change_turn_keys(const engine::Engine& engine, const CommandArgs& args) {
  std::vector<std::string> keys{std::string(kFirstLibraryKey)};
  if (auto path = text_arg("remove_library", args, "path")) keys.push_back(*path);
  if (auto first = first_library_path(engine)) keys.push_back(*first);
  return keys;
}

}  // namespace playvane::app
