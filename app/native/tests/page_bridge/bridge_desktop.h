// The desktop as the page-bridge stands in for it: an application handle whose events go to the
// event log, whose URL opener only records the address and whose restart only records that it
// was asked for; and the folder chooser's answer, set by the test instead of a user.
//
// Threading: every method may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "playvane/engine/app_handle.h"

namespace playvane::page_bridge {

class BridgeApp : public engine::AppHandle {
 public:
  BridgeApp(std::string version, std::filesystem::path data_dir)
      : version_(std::move(version)), data_dir_(std::move(data_dir)) {}

  std::string version() const override { return version_; }
  Result<std::filesystem::path, std::string> data_dir() const override { return data_dir_; }
  void emit(std::string_view name, std::string_view json_payload) override { events_.add(name, json_payload); }
  Status<std::string> open_url(std::string_view url) override;
  // Records the request, then parks the calling thread until the process ends (it may not return).
  [[noreturn]] void restart() override;

  EventLog& events() { return events_; }
  std::vector<std::string> opened() const;
  int restarts() const;

 private:
  const std::string version_;
  const std::filesystem::path data_dir_;
  EventLog events_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  int restarts_ = 0;
};

// What the folder chooser answers: a folder, or none (the user cancelled).
class FolderChoice {
 public:
  void set(std::optional<std::filesystem::path> folder);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace playvane::page_bridge
