/*
 * Tracks work in progress on each library so it can be cancelled. enter registers a Work in a
 * registry shared with every Entry it returns, and the Entry removes it again on leave. let_go
 * cancels the matching works under the registry lock.
 */
#include "playvane/engine/drive_work.h"

#include <algorithm>

#include "playvane/engine/library_paths.h"

namespace playvane::engine {

struct DriveWork::Registry {
  std::mutex lock;
  std::vector<std::shared_ptr<Work>> works;
};

DriveWork::DriveWork() : registry_(std::make_shared<Registry>()) {}

DriveWork::Entry& DriveWork::Entry::operator=(Entry&& other) noexcept {
  if (this == &other) return *this;
  // Drops the work this entry held first, so that work does not stay registered and cancellable
  // once it is replaced.
  leave();
  owner_ = std::move(other.owner_);
  work_ = std::move(other.work_);
  return *this;
}

void DriveWork::Entry::leave() {
  if (owner_ && work_) {
    std::lock_guard lock(owner_->lock);
    std::erase(owner_->works, work_);
  }
  owner_.reset();
}

DriveWork::Entry DriveWork::enter(std::string library, std::optional<std::string> slug, client::CancelFlag cancel) {
  auto work = std::make_shared<Work>();
  work->library = std::move(library);
  work->slug = std::move(slug);
  work->cancel = std::move(cancel);
  {
    std::lock_guard lock(registry_->lock);
    registry_->works.push_back(work);
  }
  return Entry(registry_, std::move(work));
}

std::vector<std::string> DriveWork::let_go(const std::string& library, const std::optional<std::string>& slug) {
  std::vector<std::string> games;
  std::lock_guard lock(registry_->lock);
  for (const auto& work : registry_->works) {
    if (!same_library_path(work->library, library)) continue;
    // With a slug, only works of that exact slug match, and works without a slug are skipped.
    if (slug && work->slug != slug) continue;
    work->let_go.store(true);
    work->cancel.cancel();
    // Works without a slug are cancelled but not listed, and each slug appears only once.
    if (work->slug && std::find(games.begin(), games.end(), *work->slug) == games.end()) games.push_back(*work->slug);
  }
  return games;
}

}  // namespace playvane::engine
