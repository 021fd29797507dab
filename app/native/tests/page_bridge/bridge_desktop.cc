/*
 * Records the page's desktop requests (each opened URL and each restart) and holds a chosen
 * folder, all behind a mutex so a test thread can read or set them while commands run on other
 * threads.
 */
#include "bridge_desktop.h"

#include <chrono>
#include <thread>

namespace playvane::page_bridge {

Status<std::string> BridgeApp::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

void BridgeApp::restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  // The count is updated and its lock released first, so readers see it while this caller stays
  // blocked forever and nothing after the restart call runs.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::vector<std::string> BridgeApp::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int BridgeApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void FolderChoice::set(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

std::optional<std::filesystem::path> FolderChoice::get() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

}  // namespace playvane::page_bridge
