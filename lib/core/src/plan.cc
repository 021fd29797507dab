#include "playvane/core/plan.h"

#include <string_view>
#include <unordered_set>

namespace playvane::core {

UpdatePlan plan_update(const std::optional<Manifest>& installed, const std::vector<FileEntry>& target) {
  UpdatePlan plan;

  std::unordered_map<std::string_view, const FileEntry*> installed_by_path;
  if (installed) {
    installed_by_path.reserve(installed->files.size());
    // A manifest that somehow names a path twice keeps the first entry, like every other index here.
    for (const FileEntry& file : installed->files) installed_by_path.emplace(file.path, &file);
  }

  std::unordered_set<std::string_view> target_paths;
  target_paths.reserve(target.size());
  for (const FileEntry& file : target) {
    target_paths.insert(file.path);
    const auto found = installed_by_path.find(file.path);
    const bool same_content =
        found != installed_by_path.end() && found->second->hash == file.hash && found->second->size == file.size;
    if (!same_content) {
      plan.files.push_back(file);
    } else if (found->second->executable != file.executable) {
      plan.chmod.push_back(file);
    }
  }

  if (installed) {
    for (const FileEntry& file : installed->files) {
      if (!target_paths.contains(file.path)) plan.remove.push_back(file.path);
    }
    plan_chunks(plan, installed->files);
  } else {
    plan_chunks(plan, {});
  }
  return plan;
}

UpdatePlan plan_repair(const std::vector<FileEntry>& files, const std::set<std::string>& bad) {
  UpdatePlan plan;
  for (const FileEntry& file : files) {
    if (bad.contains(file.path)) plan.files.push_back(file);
  }
  // Every chunk of a damaged file is somewhere in the manifest, so nothing is downloaded here;
  // the installer checks each copied range and fetches the ones that turn out bad.
  plan_chunks(plan, files);
  return plan;
}

void plan_chunks(UpdatePlan& plan, const std::vector<FileEntry>& sources) {
  // hash -> its first occurrence among the sources; paths are copied only for chunks reused.
  struct Occurrence {
    const FileEntry* file;
    const ChunkRef* chunk;
  };
  std::unordered_map<std::string_view, Occurrence> index;
  for (const FileEntry& file : sources) {
    for (const ChunkRef& chunk : file.chunks) index.try_emplace(chunk.hash, Occurrence{&file, &chunk});
  }

  std::unordered_set<std::string_view> queued;
  for (const FileEntry& file : plan.files) {
    for (const ChunkRef& chunk : file.chunks) {
      const auto source = index.find(chunk.hash);
      if (source != index.end()) {
        const Occurrence& at = source->second;
        if (!plan.reuse.contains(chunk.hash)) {
          plan.reuse.emplace(chunk.hash, ChunkSource{at.file->path, at.chunk->offset, at.chunk->size});
        }
      } else if (queued.insert(chunk.hash).second) {
        plan.download.push_back(ChunkDownload{chunk.hash, chunk.size, chunk.zsize});
      }
    }
  }
}

}  // namespace playvane::core
