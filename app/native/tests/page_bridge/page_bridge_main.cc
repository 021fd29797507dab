// page-bridge: the program's engine and commands without the window, for the page's browser
// tests. It hosts what the program's entry hosts minus GTK (the Engine, built as the setup step
// builds it, and the CommandDispatcher) and serves the window's bridge over HTTP on 127.0.0.1
// (bridge_server.h), so that a browser page's calls reach the real commands. It links neither the
// shell nor the packed page, so that it starts quickly.
//
//   PLAYVANE_API=http://127.0.0.1:PORT page-bridge --data DIR [--pick-folder DIR] [--port N]
//
// DIR is the launcher's data folder (settings.json, session.json, the default library). Prints
// its address on standard output and serves until SIGTERM or SIGINT, or until its parent ends.
// The launcher's self-update check is off: no test asks the real update feed.
#include <pthread.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "bridge_desktop.h"
#include "bridge_server.h"
#include "dispatcher.h"
#include "launcher_state.h"
#include "page_invoke.h"

namespace {

namespace pb = playvane::page_bridge;
namespace app = playvane::app;

struct Options {
  std::filesystem::path data;
  std::optional<std::filesystem::path> pick;
  int port = 0;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) o.data = argv[++i];
    else if (a == "--pick-folder" && i + 1 < argc) o.pick = std::filesystem::path(argv[++i]);
    else if (a == "--port" && i + 1 < argc) o.port = std::atoi(argv[++i]);
    else return std::nullopt;
  }
  if (o.data.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: page-bridge --data DIR [--pick-folder DIR] [--port N]\n";
    return 2;
  }

  // The stop signals are taken by sigwait below; every thread started from here on inherits the
  // mask. A test runner that dies without stopping us still ends us.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  auto handle = std::make_shared<pb::BridgeApp>(PLAYVANE_VERSION, std::filesystem::absolute(options->data));
  pb::FolderChoice folder;
  folder.set(options->pick);

  // The program's setup step, without the shell: the one Engine, registered as `launcher`.
  app::LauncherState state;
  playvane::engine::EngineOptions engine_options;
  engine_options.start_launcher_update_loop = false;
  auto engine = playvane::engine::new_engine(handle, std::move(engine_options));
  if (!engine) {
    std::cerr << "page-bridge: Failed to setup app: " << engine.error() << "\n";
    return 1;
  }
  state.manage(engine.value());
  app::CommandDispatcher dispatcher(state, app::DesktopServices{handle.get(), [&folder] { return folder.get(); }});
  pb::PageInvoke invoke(dispatcher, PLAYVANE_PRODUCT_NAME, PLAYVANE_VERSION);

  int signal = 0;
  {
    pb::BridgeServer server(*handle, folder, invoke, options->port);
    if (server.port() == 0) {
      std::cerr << "page-bridge: cannot listen on 127.0.0.1:" << options->port << "\n";
      return 1;
    }
    std::cout << server.url() << std::endl;
    sigwait(&stop_signals, &signal);
  }
  // Tasks still running (a download, a publish) are given a moment; a restart that was asked for
  // parks its thread for good, so the process ends here without waiting for it.
  const bool stopped = engine.value()->shutdown(std::chrono::seconds(2));
  std::fflush(nullptr);
  if (!stopped || handle->restarts() > 0) std::_Exit(0);
  return 0;
}
