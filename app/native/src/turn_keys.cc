// The libraries each command names, as the keys of its turn (command_turns.h), read when the page
// sends it: only those whose state the command reads or changes, so that a command waiting for one
// library's drive holds up nothing on the others. The first library of the settings is where an
// install that names none goes: the install names it under kFirstLibraryKey, and so does a command
// that changes which library is first, which also names kFirstChangesKey.
#include <algorithm>

#include "commands.h"

namespace playvane::app {

namespace {

// Not paths: never a library's (drive_wait_shown.h shows a turn's wait under a key that is one).
constexpr std::string_view kFirstLibraryKey = "\n(the first library)";
constexpr std::string_view kFirstChangesKey = "\n(which library is first changes)";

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

std::vector<std::string> remove_library_turn_keys(const engine::Engine& engine, const CommandArgs& args) {
  auto path = text_arg("remove_library", args, "path");
  if (!path) return {};
  std::vector<std::string> keys{*path};
  // Only the removal of the first library changes which one is first; a change of that sent before
  // may make this one first by the time it runs.
  if (first_library_path(engine) == *path || engine.command_turns.named(std::string(kFirstChangesKey))) {
    keys.emplace_back(kFirstLibraryKey);
    keys.emplace_back(kFirstChangesKey);
  }
  return keys;
}

std::vector<std::string> set_default_library_turn_keys(const engine::Engine& engine, const CommandArgs& args) {
  std::vector<std::string> keys{std::string(kFirstLibraryKey), std::string(kFirstChangesKey)};
  // The library that becomes the default, and the one that stops being it.
  if (auto path = text_arg("set_default_library", args, "path")) keys.push_back(*path);
  if (auto first = first_library_path(engine); first && std::find(keys.begin(), keys.end(), *first) == keys.end()) {
    keys.push_back(*first);
  }
  return keys;
}

}  // namespace playvane::app
