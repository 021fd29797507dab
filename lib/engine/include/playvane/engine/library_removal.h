// Taking a folder off the settings' library list: refused while a job writes a game into it, or
// while its drive answers and it holds a game. A library whose drive does not answer (a share
// gone for good, a disk that died) is let go all the same: the launcher forgets it and the games
// it shows there, asks nothing of that drive, and keeps every file on it. One game shown there can
// be let go alone in the same way (forget_game).
//
// Threading: the refusals are judged in one holding of the state lock, the one that guards the
// job table, so a job the table shows is never missed; they are judged inside the settings' one
// writer (store_settings), so against the list as the changes before left it, and the settings
// are stored after the state lock is released. The page's commands that begin an install and the
// one that removes a library run one after another on the main thread, so no install is begun
// between the judgement and the store.
// Whether the drive answers is asked of its judge (drive_waits.h), never under the state lock: a
// drive counts as not answering only once a look there has had no answer for drive_answer_bound,
// as the library's status shows it, so a drive that answers within the bound is never let go of.
#pragma once

#include <string>

#include "playvane/core/result.h"

namespace playvane::engine {

class Engine;

// Removes `path` (exact text) from the library list and stores the settings. Refuses, changing
// nothing, with "Wait for the install into that library to finish, or cancel it." while a job
// (install, update or repair) writes a game into that library, and with "You need at least one
// library." for the last one. A library where a game is installed is removed only when its drive
// does not answer (shown so, or silent to a look now; a Cancel of that look answers "Cancelled."
// and changes nothing): its games are then forgotten here, in the table and in
// remembered-games.json, and the snapshot's message says that their files are kept, unless a game
// there runs or is being worked on ("Close the games in that library first."). While its drive
// answers, it refuses with "Uninstall the games in that library first.". Else fails as
// store_settings does. Paths are compared as same_library_path does.
Status<std::string> remove_library(Engine& engine, const std::string& path);

// Forgets here the installed game `slug` whose library's drive does not answer, as
// remove_library forgets a library's games: nothing on the drive is read or written, and the
// snapshot's message says that its files are kept. Refuses with "Unknown game", "Not installed",
// "Already working on this game.", "Close the game and wait for downloads to finish first.",
// "Cancelled." (the look at the drive cancelled) and, while the drive answers, "Its drive answers:
// uninstall it instead.".
Status<std::string> forget_game(Engine& engine, const std::string& slug);

}  // namespace playvane::engine
