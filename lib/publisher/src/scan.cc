// The walk keeps one folder handle open at a time: each folder's listing is read whole and
// sorted before any of its entries is looked at, which also gives the byte order the manifest
// needs without a second pass.
#include "playvane/publisher/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "playvane/core/text.h"
#include "url_text.h"

namespace playvane::publisher {
namespace {

using core::MessageError;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

MessageError system_error(std::string what, int err) {
  return MessageError(std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")")
      .context(std::move(what));
}

// The names in a folder, sorted byte by byte, with the handle closed again.
Result<std::vector<std::string>, MessageError> list_folder(const std::string& path) {
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) return fail(system_error("cannot read folder " + lossy_utf8(path), errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(system_error("cannot read folder " + lossy_utf8(path), errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string compares as unsigned bytes, which is the order the manifest promises.
  std::sort(names.begin(), names.end());
  return names;
}

std::string join_under(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void warn_symlink(const std::string& full_path) {
  const std::string line = "warning: skipping symlink " + lossy_utf8(full_path) + "\n";
  // One write per line so that lines from elsewhere do not interleave with it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct Frame {
  std::string disk;            // the folder on disk, starting with root as passed in
  std::string rel;             // its '/'-joined path below root ("" for root)
  std::vector<std::string> names;
  std::size_t next = 0;
};

}  // namespace

Result<std::vector<WalkedFile>, MessageError> walk_build(const std::filesystem::path& root) {
  const std::string root_text = root.native();
  std::vector<WalkedFile> kept;
  std::vector<Frame> stack;

  auto enter = [&](std::string disk, std::string rel) -> Status<MessageError> {
    auto names = list_folder(disk);
    if (!names) return fail(std::move(names).error());
    Frame f;
    f.disk = std::move(disk);
    f.rel = std::move(rel);
    f.names = std::move(names).value();
    stack.push_back(std::move(f));
    return {};
  };

  // The root is followed even when it is a link.
  if (auto s = enter(root_text, ""); !s) return fail(std::move(s).error());

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = top.names[top.next++];
    const std::string disk = join_under(top.disk, name);
    const std::string rel = top.rel.empty() ? name : top.rel + "/" + name;

    struct stat st {};
    if (::lstat(disk.c_str(), &st) != 0) return fail(system_error("cannot examine " + lossy_utf8(disk), errno));

    if (S_ISLNK(st.st_mode)) {
      warn_symlink(disk);
    } else if (S_ISDIR(st.st_mode)) {
      // `top` may move when the stack grows; nothing below uses it again.
      if (auto s = enter(disk, rel); !s) return fail(std::move(s).error());
    } else if (S_ISREG(st.st_mode)) {
      // Every component must be text: checking the joined path checks them all, since '/' is
      // never inside a name and cannot mend a broken sequence.
      if (!core::is_valid_utf8(rel)) return fail(MessageError("non-UTF-8 path"));
      if (!core::is_safe_path(rel)) return fail(MessageError("refusing to publish path " + core::quoted(rel)));
      kept.push_back(WalkedFile{rel, disk});
    }
    // FIFOs, sockets and devices are passed over without a word.
  }

  if (kept.empty()) return fail(MessageError(lossy_utf8(root_text) + " contains no files"));
  return kept;
}

Result<ScannedBuild, MessageError> scan_build(const std::filesystem::path& root, std::string_view slug,
                                              std::string_view version, const std::optional<std::string>& launch) {
  auto walked = walk_build(root);
  if (!walked) return fail(std::move(walked).error());

  std::vector<core::ChunkInput> inputs;
  inputs.reserve(walked->size());
  for (auto& f : walked.value()) inputs.push_back(core::ChunkInput{std::move(f.path), std::move(f.disk_path)});

  auto chunked = core::chunk_files(inputs, core::kPublishChunkSizes);
  if (!chunked) return fail(std::move(chunked).error());

  ScannedBuild build;
  build.manifest.format = 1;
  build.manifest.game = std::string(slug);
  build.manifest.version = std::string(version);
  build.manifest.launch = launch;
  build.manifest.files.reserve(chunked->size());
  build.mappings.reserve(chunked->size());
  for (auto& file : chunked.value()) {
    build.manifest.files.push_back(std::move(file.entry));
    build.mappings.push_back(std::move(file.mapping));
  }
  return build;
}

}  // namespace playvane::publisher
