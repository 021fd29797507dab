// The shell with the test page and a few test commands, for the window tests.
//
// Commands:
//   echo            answers its arguments
//   fail            rejects with args.text
//   echo_later      answers args.value from another thread after args.ms milliseconds
//   emit            emits args.event with args.payload from another thread, answers null
//   drop            takes the call and never answers it
//   focus_events    the focus changes seen so far, as a list of booleans
//   restart         restarts the program with the same arguments
//
// PLAYVANE_TEST_START_LOG=<file>: each start appends its arguments (one line, separated by
// spaces) and its process id to <file>; the first start then restarts itself.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "playvane/shell/shell.h"
#include "shell_test_page/page.h"

namespace shell = playvane::shell;
using nlohmann::json;

namespace {

std::mutex focus_mutex;
std::vector<bool> focus_changes;

bool dispatch(shell::Shell& app, shell::CommandCall& call) {
  const json args = json::parse(call.args_json, nullptr, false);
  if (call.name == "echo") {
    std::move(call.reply).ok(call.args_json);
  } else if (call.name == "fail") {
    std::move(call.reply).err(args.value("text", std::string()));
  } else if (call.name == "echo_later") {
    std::thread([reply = std::move(call.reply), value = args.value("value", json()).dump(),
                 ms = args.value("ms", 0)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::move(reply).ok(value);
    }).detach();
  } else if (call.name == "emit") {
    std::thread([&app, event = args.value("event", std::string()), payload = args.value("payload", json()).dump()] {
      app.app_handle().emit(event, payload);
    }).detach();
    std::move(call.reply).ok("null");
  } else if (call.name == "drop") {
    shell::Reply taken = std::move(call.reply);
  } else if (call.name == "focus_events") {
    std::lock_guard lock(focus_mutex);
    std::move(call.reply).ok(json(focus_changes).dump());
  } else if (call.name == "restart") {
    app.app_handle().restart();
  } else {
    return false;
  }
  return true;
}

void log_start(int argc, char** argv) {
  const char* log = std::getenv("PLAYVANE_TEST_START_LOG");
  if (log == nullptr) return;
  std::ofstream out(log, std::ios::app);
  for (int i = 0; i < argc; ++i) out << argv[i] << ' ';
  out << "pid=" << ::getpid() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  log_start(argc, argv);

  shell::Shell* running = nullptr;
  shell::ShellOptions options;
  options.app_name = "Playvane";
  options.version = "0.1.1";
  options.window = {"main", "Playvane", 1120, 720, 820, 560};
  options.content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";
  options.page = shell::shell_test_page();
  options.dispatcher = [&running](shell::CommandCall& call) { return dispatch(*running, call); };
  options.on_window_event = [](const shell::WindowEvent& event) {
    std::lock_guard lock(focus_mutex);
    focus_changes.push_back(event.focused);
  };
  options.setup = [](playvane::engine::AppHandle& app) -> playvane::Status<std::string> {
    const char* log = std::getenv("PLAYVANE_TEST_START_LOG");
    if (log == nullptr) return {};
    std::ifstream in(log);
    std::size_t starts = 0;
    for (std::string line; std::getline(in, line);) ++starts;
    if (starts == 1) app.restart();
    return {};
  };
  if (const char* fail_setup = std::getenv("PLAYVANE_TEST_FAIL_SETUP")) {
    options.setup = [text = std::string(fail_setup)](playvane::engine::AppHandle&) -> playvane::Status<std::string> {
      return playvane::fail(text);
    };
  }

  shell::Shell app(std::move(options));
  running = &app;
  if (auto ran = app.run(); !ran.ok()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
