/*
 * Creates the web context and view that show the page. The context serves the page bundle under
 * the program's scheme with the given policy. The view goes into the window with developer extras
 * off, and its close request destroys the window. Two environment variables switch on extras:
 * PLAYVANE_AUTOMATION=1 lets a WebDriver session drive this view, and PLAYVANE_BENCH_STARTUP=1
 * echoes performance marks through the console. The automation data is owned by its signal
 * connection and freed with it.
 */
#include "web_view.h"

#include <cstdio>

#include "page_scheme.h"

namespace playvane::shell {
namespace {

struct AutomationInfo {
  std::string name;
  std::string version;
  // Not owned; it is handed to each session as the view for new windows.
  WebKitWebView* view;
};

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto& info = *static_cast<const AutomationInfo*>(data);
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that sscanf can't read stay 0, so "1.4" gives 1.4.0 and "beta" gives 0.0.0.
  std::sscanf(info.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* app = webkit_application_info_new();
  webkit_application_info_set_name(app, info.name.c_str());
  webkit_application_info_set_version(app, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, app);
  // Our reference is dropped once the info is set on the session.
  webkit_application_info_unref(app);
  // Every new view the driver asks for is this same view, so the driver works inside the program's
  // window.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) -> WebKitWebView* {
                     return WEBKIT_WEB_VIEW(view);
                   }),
                   info.view);
}

// PLAYVANE_BENCH_STARTUP=1 (bench/startup_bench.sh only): every performance mark the page sets is
// echoed to standard error with its wall-clock time in ms, through WebKit's console echo, so the
// benchmark sees when the page's rows were drawn in this window.
void echo_performance_marks(WebKitWebView* view) {
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  static const char kObserver[] =
      "new PerformanceObserver((list) => {"
      "  for (const e of list.getEntries())"
      "    console.info('playvane-bench mark ' + e.name + ' ' + (performance.timeOrigin + e.startTime).toFixed(1));"
      "}).observe({ type: 'mark', buffered: true });";
  // Injected at document start in the top frame, so each load gets a fresh observer. buffered:
  // true also delivers marks set before the observer existed.
  WebKitUserScript* script = webkit_user_script_new(kObserver, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  // Dropped after adding, as the content manager now holds the script.
  webkit_user_script_unref(script);
}

}  // namespace

// Only the exact value "1" counts. Unset, "true" or "0" leave automation off.
bool automation_requested() { return g_strcmp0(g_getenv("PLAYVANE_AUTOMATION"), "1") == 0; }

PageView create_page_view(GtkWindow* window, const WebViewOptions& options) {
  PageView made;
  // Each view gets a context of its own, so the scheme is registered on this one only.
  made.context.reset(webkit_web_context_new());
  register_page_scheme(made.context.get(), *options.page, options.policy);

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", made.context.get(),
                                              "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                              nullptr));
  // g_object_ref_sink turns the floating widget into a reference held by PageView. The container
  // then adds its own reference, so the view outlives the window until PageView is dropped.
  made.view.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(widget)));  // ours; the window takes its own
  gtk_container_add(GTK_CONTAINER(window), widget);

  WebKitSettings* settings = webkit_web_view_get_settings(made.view.get());
  // Developer extras stay off even when automation is on.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (g_strcmp0(g_getenv("PLAYVANE_BENCH_STARTUP"), "1") == 0) echo_performance_marks(made.view.get());

  // Swapped, so gtk_widget_destroy receives the window rather than the view.
  g_signal_connect_swapped(made.view.get(), "close", G_CALLBACK(gtk_widget_destroy), window);

  if (options.automation) {
    webkit_web_context_set_automation_allowed(made.context.get(), TRUE);
    // The AutomationInfo is a heap copy owned by the connection. The destroy notify deletes it
    // when the handler is disconnected or the context is finalized.
    g_signal_connect_data(made.context.get(), "automation-started", G_CALLBACK(automation_started),
                          new AutomationInfo{options.app_name, options.version, made.view.get()},
                          [](gpointer data, GClosure*) { delete static_cast<AutomationInfo*>(data); },
                          GConnectFlags{});
  }
  return made;
}

}  // namespace playvane::shell
