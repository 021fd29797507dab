/*
 * Builds and runs the program's single window on GTK. Shell::run opens the display and makes the
 * window, then the web view serving the page, the event hub and the command bridge. It then runs
 * the setup hook, loads the start page and blocks in the GTK loop until the loop quits. Impl holds
 * everything that must live as long as the window. Its destroy handler tears down the bridge and
 * detaches the event hub before leaving the loop, so nothing more is sent to the view.
 */
#include "playvane/shell/shell.h"

#include <gtk/gtk.h>

#include <utility>

#include "command_bridge.h"
#include "dialogs.h"
#include "events.h"
#include "links.h"
#include "page_scheme.h"
#include "playvane/shell/gtk_app_handle.h"
#include "web_view.h"
#include "window.h"

namespace playvane::shell {

struct Shell::Impl {
  // The application handle shares the event hub and gets the launch command read at construction.
  explicit Impl(ShellOptions opts)
      : options(std::move(opts)),
        events(std::make_shared<EventHub>()),
        app(options.version, options.identifier, events, current_launch_command()) {
    // create_window keeps the address of this member, so Impl must outlive the window.
    on_focus = [this](bool focused) {
      if (options.on_window_event) options.on_window_event(WindowEvent{WindowEvent::Kind::kFocusChanged, focused});
    };
  }

  // The window is going: nothing reaches the page any more.
  void window_destroyed() {
    // The bridge goes first so no answer targets the view. gtk_main_quit runs only inside a
    // running loop, so a window destroyed after a failed setup does not quit a loop that never
    // started.
    bridge.reset();
    events->detach();
    window = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  ShellOptions options;
  std::shared_ptr<EventHub> events;
  GtkAppHandle app;
  FolderDialog folders;
  std::function<void(bool)> on_focus;
  GtkWindow* window = nullptr;
  PageView page;
  std::unique_ptr<CommandBridge> bridge;
};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Shell::~Shell() = default;

engine::AppHandle& Shell::app_handle() { return impl_->app; }

FolderDialog& Shell::folder_dialog() { return impl_->folders; }

Status<std::string> Shell::run() {
  Impl& s = *impl_;
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("can't open the display"));
  // The main thread owns the default context from here on, so work handed to it from this
  // thread runs at once (see run_on_main).
  g_main_context_acquire(g_main_context_default());

  const bool automation = automation_requested();
  s.window = create_window(s.options.window, &s.on_focus);
  // The handler receives the Impl, which stays at a fixed address behind impl_ while the window
  // lives.
  g_signal_connect_swapped(s.window, "destroy", G_CALLBACK(+[](Impl* impl) { impl->window_destroyed(); }), &s);

  // The policy is the configured one, extended with the hash of the page script.
  s.page = create_page_view(
      s.window, WebViewOptions{s.options.app_name, s.options.version, &s.options.page,
                               page_policy(s.options.content_security_policy, s.options.page.script_hash),
                               automation});
  WebKitWebView* view = s.page.view.get();
  s.events->attach(view);
  s.bridge = std::make_unique<CommandBridge>(
      view, ShellFacts{s.options.app_name, s.options.version, s.options.window.label, s.window}, s.options.dispatcher,
      s.events);
  handle_links(view);
  use_native_script_dialogs(view, s.window, automation);
  // A page that loads afresh has no listeners yet.
  g_signal_connect_swapped(view, "load-changed", G_CALLBACK(+[](EventHub* hub, WebKitLoadEvent event) {
                             // On commit the hub drops the old page's listeners, so events are not
                             // aimed at a page that has gone.
                             if (event == WEBKIT_LOAD_COMMITTED) hub->forget_page();
                           }),
                           s.events.get());

  if (s.options.setup) {
    // A failing setup hook destroys the window and releases the main context before returning the
    // error. The loop is never entered and the page is never loaded.
    if (auto setup = s.options.setup(s.app); !setup.ok()) {
      gtk_widget_destroy(GTK_WIDGET(s.window));
      g_main_context_release(g_main_context_default());
      return fail("error encountered during setup hook: " + setup.error());
    }
  }

  // Loading starts only after setup has succeeded.
  webkit_web_view_load_uri(view, std::string(kPageStart).c_str());
  gtk_widget_show_all(GTK_WIDGET(s.window));
  gtk_window_present(s.window);  // takes the input focus when shown
  gtk_main();
  // Reached when the loop quits, as window_destroyed makes it do. The release matches the acquire
  // above.
  g_main_context_release(g_main_context_default());
  return {};
}

}  // namespace playvane::shell
