// The program's entry: the environment, the shell with the program's three hooks (the setup step,
// the window-event handler and the command dispatcher), the application context built on a thread
// with a large stack, and the GTK loop. The program reads no command-line options of its own.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app_context.h"
#include "dispatcher.h"
#include "launcher_state.h"
#include "setup.h"
#include "playvane/engine/running_game.h"

namespace {

using playvane::app::AppContext;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The self-update test's builds of the program (app/native/tests/self_update) are configured to
// trust a signing key made for the test and carry the version they are built as; they also trust
// the test's certificate authority. The released program defines none of these and keeps the
// configuration's key and the system's certificate store.
void configure_test_build([[maybe_unused]] AppContext& context) {
#ifdef PLAYVANE_TEST_VERSION
  context.version = PLAYVANE_TEST_VERSION;
#endif
#ifdef PLAYVANE_TEST_UPDATER_PUBKEY
  context.updater_pubkey = PLAYVANE_TEST_UPDATER_PUBKEY;
#endif
}

std::string test_build_ca_file() {
#ifdef PLAYVANE_TEST_UPDATER_CA_FILE
  return PLAYVANE_TEST_UPDATER_CA_FILE;
#else
  return {};
#endif
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void* build_context_thread(void* out) {
  try {
    *static_cast<std::optional<AppContext>*>(out) = playvane::app::build_app_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_large_stack() {
  std::optional<AppContext> context;
  pthread_attr_t attr;
  pthread_t thread;
  if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      ::pthread_create(&thread, &attr, build_context_thread, &context) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  ::pthread_attr_destroy(&attr);
  ::pthread_join(thread, nullptr);
  return std::move(*context);
}

int app_main() {
  namespace app = playvane::app;
  namespace shell = playvane::shell;

  // WebKit's DMA-BUF renderer fails on many drivers; a value the user set is kept, even "" or "0".
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
  // A launcher started from inside a game does not hand that game's mark on to the programs it
  // starts. (Its own process still shows the mark in /proc, but it runs in the game's group
  // anyway, where every process counts as the game's.)
  ::unsetenv(std::string(playvane::engine::kPlayIdVariable).c_str());

  // The shell brings its URL opener (target=_blank links), native alert/confirm dialogs and the
  // folder chooser itself; the self-updater is the engine's (launcher_update.h), keyed by the
  // context's signing key.
  static app::LauncherState state;
  static shell::Shell* running = nullptr;
  static std::optional<app::CommandDispatcher> dispatcher;
  static playvane::engine::EngineOptions engine;

  // What the configuration names (the identifier, the updater's key and rule) reaches the shell
  // and the engine from here only.
  AppContext context = build_context_on_large_stack();
  configure_test_build(context);
  engine = app::engine_options(context);
  engine.launcher_updater.ca_file = test_build_ca_file();

  shell::ShellOptions options = app::shell_options(context);
  options.setup = [](playvane::engine::AppHandle& handle) { return app::setup_engine(state, handle, engine); };
  options.on_window_event = [](const shell::WindowEvent& event) { app::on_window_event(state, event); };
  options.dispatcher = [](shell::CommandCall& call) {
    static shell::Dispatcher bridge = app::shell_dispatcher(*dispatcher);
    return bridge(call);
  };

  static shell::Shell program(std::move(options));
  running = &program;
  dispatcher.emplace(state, app::DesktopServices{&running->app_handle(),
                                                  [] { return running->folder_dialog().pick_blocking(); }});
  if (auto ran = program.run(); !ran) {
    const std::string& text = ran.error();
    if (text.starts_with("error encountered during setup hook: ")) fatal("Failed to setup app: " + text);
    fatal("error while running Playvane: " + text);
  }
  // The window is closed: the process ends here. Nothing is written at exit and no task is waited
  // for; started games live on in their own process groups.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main() { return app_main(); }
