// Whose turn it is to write or delete a running.json, in this launcher.
//
// Play's write, a watcher's write or delete when its game ends, and the scan's deletion of a
// record proven stale each bring the file in line with the game table. Each holds the turn of the
// file's state folder while it judges what to do from the table (under the state lock, briefly)
// and then writes or deletes the file, with no lock of the engine held: the file follows the
// table's changes in the order they were made, never crossed, and a drive that gives no answer
// holds up only the writers of that one file, never the window nor anything else that reads the
// table.
//
// Threading: any thread but the window's, which never takes a turn. A turn is taken before the
// state lock, never while holding it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace playvane::engine {

class RunRecordWriters {
 public:
  using Turn = std::unique_lock<std::mutex>;

  // Waits for the turn of running.json in `state_dir`, for as long as the writer before holds it
  // (which may be for as long as its drive gives no answer).
  Turn take(const std::filesystem::path& state_dir);

 private:
  std::mutex lock_;  // guards files_ only, never held while a turn is waited for
  // Never dropped: a game's folders are few, and a turn must outlive every writer waiting on it.
  std::map<std::string, std::unique_ptr<std::mutex>> files_;
};

}  // namespace playvane::engine
