// uninstall and uninstall_extras: removing an installed game from its library, and listing the
// files in its folder that the installed build does not hold. forget_game: the uninstall's
// alternative for a game whose library's drive does not answer, which forgets it here and leaves
// its files on that drive alone.
#include <optional>
#include <string>

#include "commands.h"
#include "playvane/client/game_dirs.h"
#include "playvane/client/verify.h"
#include "playvane/core/json.h"
#include "playvane/core/text.h"
#include "playvane/engine/drive_wait_shown.h"
#include "playvane/engine/game_files.h"
#include "playvane/engine/library_removal.h"
#include "playvane/engine/user_message.h"

namespace playvane::app {

namespace {

constexpr std::string_view kDamagedRecordText =
    "The record of this game's files is damaged, so every file in its folder is listed.";

// The listing with the reason it is not the plain one: an object rather than the plain list, so a
// page never mistakes it for the files the game created. A linked game folder adds its target.
Answer listing_with_reason(const std::vector<std::string>& files, std::string_view reason,
                           const std::optional<std::string>& link_target = std::nullopt) {
  json::Writer w;
  w.begin_object();
  w.key("files");
  w.raw(json_strings(files));
  w.key("reason");
  w.string(reason);
  if (link_target) {
    w.key("link_target");
    w.string(*link_target);
  }
  w.end_object();
  return w.take();
}

// With manifest.json torn, no file in the folder can be told to be the game's own: all of them are
// listed, with the reason, so that the page offers the uninstall that deletes them too (the only
// one the engine then does). A manifest.json that cannot be read at all keeps its error: the file
// may be whole, and the player can still mend what stops the read.
Answer damaged_record_listing(const client::GameDirs& dirs) {
  auto all = client::find_extra_files(dirs.install_dir, {});
  if (!all) return fail(engine::user_message(all.error()));
  return listing_with_reason(*all, kDamagedRecordText);
}

// The game's folder a link to a folder elsewhere: the uninstall removes only the link, so no file
// there is offered for deletion. The target also comes on its own, for the page to name it beside
// the link in place of the size of what would be deleted.
Answer linked_folder_listing(const std::filesystem::path& target) {
  const std::string shown = core::lossy_utf8(target.native());
  return listing_with_reason(
      {}, "The game's folder is a link to " + shown + ", so only the link is removed and the files there are kept.",
      shown);
}

}  // namespace

std::optional<client::GameDirs> installed_dirs(const engine::GameEntry& game) {
  if (!game.installed) return std::nullopt;
  auto dirs = client::game_dirs(game.installed->path, game.slug);
  if (!dirs) return std::nullopt;
  return std::move(dirs).value();
}

Answer uninstall_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  PLAYVANE_ARG(delete_extras, command.args.boolean("deleteExtras"));
  // Its turn in the game's library ends once the game is claimed: a removal of the library sent
  // after it then waits for the deletion (library_commands.cc), while the commands on the game
  // answer at once that it is being worked on.
  return null_or(engine::uninstall_game(command.launcher, slug, delete_extras, command.end_turn));
}

Answer forget_game_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  // It takes no turn in the game's library: what holds that library's turn may be waiting for the
  // very drive the player lets go of.
  return null_or(engine::forget_game(*command.launcher, slug));
}

Answer uninstall_extras_command(CommandContext& command) {
  PLAYVANE_ARG(slug, command.args.text("slug"));
  // A game shown from memory: its folder is read once its drive has answered, or not at all when
  // the player cancels the wait.
  if (!engine::wait_until_read_in(*command.launcher, slug, "uninstall_extras", {})) {
    return fail(std::string(engine::kCancelledText));
  }
  auto dirs = command.launcher->read_state([&](const engine::EngineState& s) -> std::optional<client::GameDirs> {
    const auto* game = engine::find_game(s, slug);
    return game != nullptr ? installed_dirs(*game) : std::nullopt;
  });
  if (!dirs) return fail(engine::not_installed_text());
  if (auto target = engine::game_folder_link_target(dirs->install_dir)) return linked_folder_listing(*target);
  auto extra = client::list_extra_files(*dirs);
  if (!extra && extra.error().kind == client::ClientError::Kind::Json) return damaged_record_listing(*dirs);
  if (!extra) return fail(engine::user_message(extra.error()));
  return json_strings(*extra);
}

}  // namespace playvane::app
