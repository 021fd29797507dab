/*
 * Keeps, for each library path, a remembered list of its games, stored in one JSON file. The load
 * reads the file into the in-memory map, and of hands out copies from that map. Remember, forget
 * and keep_only each change the map and rewrite the whole file. Two locks guard this: lock_ covers
 * the map, and write_lock_ is held across a change and its write, always taken before lock_.
 */
#include "playvane/engine/remembered_games.h"

#include <algorithm>

#include "playvane/client/atomic_write.h"
#include "playvane/core/json.h"
#include "file_text.h"

namespace playvane::engine {

namespace {

struct RememberedEntry {
  std::string path;
  std::string id;
  std::vector<RememberedGame> games;
};

struct RememberedFile {
  // The load ignores a file whose format is anything but 1.
  std::uint64_t format = 1;
  std::vector<RememberedEntry> libraries;
};

}  // namespace

// Version is the only optional field of a remembered game.
const json::Record<RememberedGame>& json_record(const RememberedGame*) {
  static const auto record = json::Record<RememberedGame>("RememberedGame")
                                 .required("slug", &RememberedGame::slug)
                                 .required("name", &RememberedGame::name)
                                 .optional("version", &RememberedGame::version)
                                 .required("branch", &RememberedGame::branch)
                                 .required("size", &RememberedGame::size)
                                 .required("folder", &RememberedGame::folder);
  return record;
}

namespace {

const json::Record<RememberedEntry>& json_record(const RememberedEntry*) {
  static const auto record = json::Record<RememberedEntry>("RememberedLibrary")
                                 .required("path", &RememberedEntry::path)
                                 .required("id", &RememberedEntry::id)
                                 .required("games", &RememberedEntry::games);
  return record;
}

const json::Record<RememberedFile>& json_record(const RememberedFile*) {
  static const auto record = json::Record<RememberedFile>("RememberedGames")
                                 .required("format", &RememberedFile::format)
                                 .required("libraries", &RememberedFile::libraries);
  return record;
}

}  // namespace

bool operator==(const RememberedGame& a, const RememberedGame& b) {
  return a.slug == b.slug && a.name == b.name && a.version == b.version && a.branch == b.branch &&
         a.size == b.size && a.folder == b.folder;
}

// Games compare in order, which is why load and remember both sort them by slug before storing.
bool operator==(const RememberedLibrary& a, const RememberedLibrary& b) { return a.id == b.id && a.games == b.games; }

RememberedGames::RememberedGames(std::filesystem::path file_path) : file(std::move(file_path)) {}

void RememberedGames::load() {
  std::map<std::string, RememberedLibrary> read;
  // A read that fails or has no bytes, a failed parse, or another format leaves the map empty.
  // With duplicate paths, the later entry wins.
  if (auto bytes = read_file_bytes(file); bytes && bytes->has_value()) {
    if (auto parsed = json::parse<RememberedFile>(**bytes); parsed && parsed->format == 1) {
      for (auto& entry : parsed->libraries) {
        std::sort(entry.games.begin(), entry.games.end(),
                  [](const RememberedGame& a, const RememberedGame& b) { return a.slug < b.slug; });
        read[entry.path] = RememberedLibrary{std::move(entry.id), std::move(entry.games)};
      }
    }
  }
  // Parsing happens before the lock, which is held only for the swap.
  std::lock_guard lock(lock_);
  libraries_ = std::move(read);
}

// Returns a copy, so the caller keeps no reference into the guarded map.
std::optional<RememberedLibrary> RememberedGames::of(const std::string& path) const {
  std::lock_guard lock(lock_);
  auto it = libraries_.find(path);
  if (it == libraries_.end()) return std::nullopt;
  return it->second;
}

void RememberedGames::remember(const std::string& path, RememberedLibrary library) {
  std::sort(library.games.begin(), library.games.end(),
            [](const RememberedGame& a, const RememberedGame& b) { return a.slug < b.slug; });
  // Taken first, so that two reads writing at once leave the file as the later one found.
  std::lock_guard write(write_lock_);
  std::map<std::string, RememberedLibrary> copy;
  {
    std::lock_guard lock(lock_);
    auto it = libraries_.find(path);
    // An unchanged library leaves the file unwritten.
    if (it != libraries_.end() && it->second == library) return;
    libraries_[path] = std::move(library);
    // The snapshot is written outside lock_, so readers of the map don't wait on the file. The
    // held write_lock_ still keeps the writes in order.
    copy = libraries_;
  }
  write_locked_copy(std::move(copy));
}

void RememberedGames::forget(const std::string& path, const std::string& slug) {
  std::lock_guard write(write_lock_);
  std::map<std::string, RememberedLibrary> copy;
  {
    std::lock_guard lock(lock_);
    auto it = libraries_.find(path);
    if (it == libraries_.end()) return;
    // A slug that isn't there writes nothing. A library whose last game goes stays in the map with
    // an empty list.
    if (std::erase_if(it->second.games, [&](const RememberedGame& g) { return g.slug == slug; }) == 0) return;
    copy = libraries_;
  }
  write_locked_copy(std::move(copy));
}

void RememberedGames::keep_only(const std::vector<std::string>& paths) {
  std::lock_guard write(write_lock_);
  std::map<std::string, RememberedLibrary> copy;
  {
    std::lock_guard lock(lock_);
    const auto before = libraries_.size();
    std::erase_if(libraries_, [&](const auto& entry) {
      return std::find(paths.begin(), paths.end(), entry.first) == paths.end();
    });
    // Nothing dropped means no write.
    if (libraries_.size() == before) return;
    copy = libraries_;
  }
  write_locked_copy(std::move(copy));
}

// The write's result is ignored, so the map stays changed even when the file keeps its old
// content.
void RememberedGames::write_locked_copy(std::map<std::string, RememberedLibrary> libraries) {
  RememberedFile out;
  // The map iterates by path, so the file lists libraries sorted by path.
  for (auto& [path, library] : libraries) out.libraries.push_back({path, std::move(library.id), std::move(library.games)});
  (void)client::write_atomic(file, json::to_json(out, json::Writer::Style::Pretty));
}

}  // namespace playvane::engine
