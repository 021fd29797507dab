// Events from the native side to the page: the page's listen/unlisten registrations and the
// delivery of emitted events to the handlers registered for them.
//
// The page's bridge (page/bridge.js) keeps its handlers by number and registers each with
// "event|listen" {event, handler}; an emitted event reaches the page as one call of
// window.__playvane_event(event, [handler numbers], payload) for the handlers of that event.
// A new page (a reload) starts with no registrations.
//
// Threading: emit() may be called from any thread and returns without waiting; everything else
// runs on the main thread. The hub is shared (std::shared_ptr) with the application handle, which
// may outlive the window: events emitted after detach() are dropped.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace playvane::shell {

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // Main thread. `view` is not owned; detach() before it goes.
  void attach(WebKitWebView* view);
  void detach();

  // Any thread: sends `name` with `json_payload` (JSON text) to every handler listening to it.
  void emit(std::string_view name, std::string_view json_payload);

  // Main thread: the page's registrations.
  void listen(const std::string& event, std::uint64_t handler);
  void unlisten(const std::string& event, std::uint64_t handler);
  void forget_page();
  std::size_t listener_count(const std::string& event) const;

 private:
  void deliver(const std::string& name, const std::string& payload);

  WebKitWebView* view_ = nullptr;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

}  // namespace playvane::shell
