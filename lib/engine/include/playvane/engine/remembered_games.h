// What the launcher last read of each library's installed games, kept on the system drive in the
// launcher's data folder (remembered-games.json), so that a library whose drive has not answered
// yet (a disk spinning up, a share waking) still shows its games as installed: never as games to
// install again somewhere else.
//
// The file is written whenever a scan's read of a library finds something other than what is
// remembered; an unreadable or newer file counts as nothing remembered and is replaced by the next
// write. Games listed here are only shown: every job on one waits for its drive.
//
// Threading: any thread; the object's own lock guards the copy in memory and is not held while
// the file is written (writes are ordered by a second lock of their own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace playvane::engine {

struct RememberedGame {
  std::string slug;
  std::string name;
  std::optional<std::string> version;  // the installed build; none for a folder claimed by an install
  std::string branch;
  std::uint64_t size = 0;
  std::string folder;  // the game's folder, games/<slug> in the library
};

struct RememberedLibrary {
  std::string id;  // the id of its library.json
  std::vector<RememberedGame> games;  // sorted by slug
};

bool operator==(const RememberedGame& a, const RememberedGame& b);
bool operator==(const RememberedLibrary& a, const RememberedLibrary& b);

class RememberedGames {
 public:
  explicit RememberedGames(std::filesystem::path file);

  // Reads the file (at the engine's start); nothing is remembered when it cannot be read.
  void load();

  // The games remembered for the library at `path` (exactly as the settings list it).
  std::optional<RememberedLibrary> of(const std::string& path) const;

  // Remembers what a read of the library found; the file is written when that differs from what
  // was remembered. Failures to write are absorbed: the memory only spares a wait.
  void remember(const std::string& path, RememberedLibrary library);

  // Forgets one game of the library at `path` (its uninstall).
  void forget(const std::string& path, const std::string& slug);

  // Forgets libraries no longer listed in the settings.
  void keep_only(const std::vector<std::string>& paths);

  const std::filesystem::path file;

 private:
  void write_locked_copy(std::map<std::string, RememberedLibrary> libraries);

  mutable std::mutex lock_;
  std::map<std::string, RememberedLibrary> libraries_;
  std::mutex write_lock_;
};

}  // namespace playvane::engine
