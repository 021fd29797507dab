// The engine's application handle on this shell: the version, the data folder of the desktop
// conventions, the page's events, the desktop's URL opener and the restart with the same
// arguments.
//
// Threading: every method may be called from any thread (see engine::AppHandle); emit hands the
// event to the main thread without waiting.
#pragma once

#include <memory>
#include <string>

#include "playvane/engine/app_handle.h"
#include "playvane/shell/restart.h"

namespace playvane::shell {

class EventHub;

class GtkAppHandle final : public engine::AppHandle {
 public:
  // `identifier` names the data folder inside the desktop's data folder.
  GtkAppHandle(std::string version, std::string identifier, std::shared_ptr<EventHub> events, LaunchCommand launch);

  std::string version() const override;
  Result<std::filesystem::path, std::string> data_dir() const override;
  void emit(std::string_view name, std::string_view json_payload) override;
  Status<std::string> open_url(std::string_view url) override;
  [[noreturn]] void restart() override;

 private:
  const std::string version_;
  const std::string identifier_;
  const std::shared_ptr<EventHub> events_;
  const LaunchCommand launch_;
};

}  // namespace playvane::shell
