#include "dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace playvane::engine {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

struct Child {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// One folder being listed: through its open stream, or from the entries read ahead when it had
// to be closed to stay within the bound.
struct Frame {
  DirStream stream;
  std::deque<Child> read_ahead;
  std::filesystem::path path;
  std::filesystem::path relative;
  std::size_t depth = 0;
};

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The next entry of the stream, or none at its end (a read error ends the listing).
std::optional<Child> read_entry(DIR* dir) {
  while (const dirent* e = ::readdir(dir)) {
    if (is_dot(e->d_name)) continue;
    return Child{e->d_name, e->d_type};
  }
  return std::nullopt;
}

std::optional<Child> next_child(Frame& frame) {
  if (frame.stream) return read_entry(frame.stream.get());
  if (frame.read_ahead.empty()) return std::nullopt;
  Child c = std::move(frame.read_ahead.front());
  frame.read_ahead.pop_front();
  return c;
}

// Reads the rest of the oldest open folder into memory and closes it.
void close_oldest(std::vector<Frame>& frames) {
  for (auto& f : frames) {
    if (!f.stream) continue;
    while (auto c = read_entry(f.stream.get())) f.read_ahead.push_back(std::move(*c));
    f.stream.reset();
    return;
  }
}

std::size_t open_count(const std::vector<Frame>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.stream ? 1 : 0;
  return n;
}

WalkKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return WalkKind::File;
  if (S_ISDIR(mode)) return WalkKind::Folder;
  if (S_ISLNK(mode)) return WalkKind::Link;
  return WalkKind::Other;
}

// The entry's kind from the listing, asking the file system (without following a link) only
// when the listing does not say. None when that fails.
std::optional<WalkKind> kind_of(const Frame& parent, const Child& child) {
  switch (child.type) {
    case DT_REG: return WalkKind::File;
    case DT_DIR: return WalkKind::Folder;
    case DT_LNK: return WalkKind::Link;
    case DT_UNKNOWN: break;
    default: return WalkKind::Other;
  }
  struct stat st {};
  const int rc = parent.stream
                     ? ::fstatat(::dirfd(parent.stream.get()), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                     : ::lstat((parent.path / child.name).c_str(), &st);
  if (rc != 0) return std::nullopt;
  return kind_of_mode(st.st_mode);
}

// Opens a folder as a stream: relative to its parent's descriptor when the parent is open.
DirStream open_folder(const Frame* parent, const std::filesystem::path& path, const std::string& name) {
  const int fd = parent && parent->stream ? ::openat(::dirfd(parent->stream.get()), name.c_str(), kOpenFolder)
                                          : ::open(path.c_str(), kOpenFolder);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return DirStream(dir);
}

}  // namespace

void walk_dir(const std::filesystem::path& root, const WalkOptions& options,
              const std::function<void(const WalkEntry&)>& visit) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return;
  const WalkKind root_kind = kind_of_mode(st.st_mode);
  visit(WalkEntry{root, {}, 0, root_kind});
  if (root_kind != WalkKind::Folder || options.max_depth == 0 || options.max_open == 0) return;

  std::vector<Frame> frames;
  // The root is followed when it is a link, so it is opened without O_NOFOLLOW.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  frames.push_back(Frame{DirStream(dir), {}, root, {}, 0});

  while (!frames.empty()) {
    auto child = next_child(frames.back());
    if (!child) {
      frames.pop_back();
      continue;
    }
    const auto kind = kind_of(frames.back(), *child);
    if (!kind) continue;
    const std::size_t depth = frames.back().depth + 1;
    auto path = frames.back().path / child->name;
    auto relative = frames.back().relative / child->name;
    visit(WalkEntry{path, relative, depth, *kind});
    if (*kind != WalkKind::Folder || depth >= options.max_depth) continue;

    if (open_count(frames) >= options.max_open) close_oldest(frames);
    auto stream = open_folder(&frames.back(), path, child->name);
    if (!stream) continue;
    frames.push_back(Frame{std::move(stream), {}, std::move(path), std::move(relative), depth});
  }
}

}  // namespace playvane::engine
