/*
 * Keeps the page's registrations as a map from event name to a set of handler numbers and delivers
 * emitted events to the attached view. emit may run on any thread: it copies its arguments and
 * queues delivery on the main thread through a weak reference, so a hub destroyed in the meantime
 * simply drops the event.
 */
#include "events.h"

#include <nlohmann/json.hpp>

#include "playvane/shell/main_thread.h"

namespace playvane::shell {
namespace {

// The page's side of delivery (page/bridge.js); absent until the page's script has run.
constexpr std::string_view kDeliver =
    "const deliver = window.__playvane_event;"
    "if (typeof deliver === 'function') deliver(event, JSON.parse(ids), JSON.parse(payload));";

}  // namespace

void EventHub::attach(WebKitWebView* view) { view_ = view; }

void EventHub::detach() {
  view_ = nullptr;
  // Detaching also clears the registrations, so a later attach starts with none.
  listeners_.clear();
}

void EventHub::emit(std::string_view name, std::string_view json_payload) {
  // weak_from_this needs the hub to be owned by a std::shared_ptr. The strings are copied because
  // the views passed in may not outlive the queued work.
  run_on_main([weak = weak_from_this(), name = std::string(name), payload = std::string(json_payload)] {
    if (auto hub = weak.lock()) hub->deliver(name, payload);
  });
}

void EventHub::listen(const std::string& event, std::uint64_t handler) { listeners_[event].insert(handler); }

void EventHub::unlisten(const std::string& event, std::uint64_t handler) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(handler);
  // An event with no handlers left is removed, so listener_count gives 0 and deliver finds
  // nothing.
  if (it->second.empty()) listeners_.erase(it);
}

void EventHub::forget_page() { listeners_.clear(); }

std::size_t EventHub::listener_count(const std::string& event) const {
  auto it = listeners_.find(event);
  return it == listeners_.end() ? 0 : it->second.size();
}

void EventHub::deliver(const std::string& name, const std::string& payload) {
  auto it = listeners_.find(name);
  if (view_ == nullptr || it == listeners_.end()) return;
  // The set is ordered, so handlers {7, 3} become "[3,7]". The page script parses both this text
  // and the payload with JSON.parse, so the payload must be valid JSON text.
  const std::string ids = nlohmann::json(it->second).dump();

  // Handed over as arguments, never spliced into the script text.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "ids", g_variant_new_string(ids.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // No cancellable and no completion callback are given, so the script's result and any error are
  // ignored.
  webkit_web_view_call_async_javascript_function(view_, kDeliver.data(), static_cast<gssize>(kDeliver.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

}  // namespace playvane::shell
