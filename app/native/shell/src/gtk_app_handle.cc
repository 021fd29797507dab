/*
 * Implements engine::AppHandle by forwarding each method. The version and the identifier are
 * stored; emit goes to the shared EventHub; open_url goes to the desktop opener; and restart
 * reruns the launch command captured at construction.
 */
#include "playvane/shell/gtk_app_handle.h"

#include <utility>

#include "events.h"
#include "playvane/engine/desktop_opener.h"

namespace playvane::shell {

GtkAppHandle::GtkAppHandle(std::string version, std::string identifier, std::shared_ptr<EventHub> events,
                           LaunchCommand launch)
    : version_(std::move(version)),
      identifier_(std::move(identifier)),
      events_(std::move(events)),
      launch_(std::move(launch)) {}

std::string GtkAppHandle::version() const { return version_; }

Result<std::filesystem::path, std::string> GtkAppHandle::data_dir() const {
  // An empty identifier fails here, before the environment is consulted.
  if (identifier_.empty()) return fail(std::string("unknown path: the application has no identifier"));
  return engine::resolve_data_dir_from_env(identifier_);
}

void GtkAppHandle::emit(std::string_view name, std::string_view json_payload) { events_->emit(name, json_payload); }

Status<std::string> GtkAppHandle::open_url(std::string_view url) { return engine::open_with_default_handler(url); }

// Never returns: restart_process either starts the new process and ends this one, or ends this one
// with status 1.
void GtkAppHandle::restart() { restart_process(launch_); }

}  // namespace playvane::shell
