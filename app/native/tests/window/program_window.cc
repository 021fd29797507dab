#include "program_window.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace playvane::app::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::ProcessGroup;

namespace {

// Plain read(2): a /proc file of a process that exits mid-read fails with ESRCH, which the
// iostreams turn into an exception; here it is just an empty or short text.
std::string read_text(const fs::path& file) {
  std::string out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string();
  const std::string f = folder.string() + "/";
  return p.starts_with(f);
}

// Process ids whose working folder or command line lies in `folder`, with their command lines.
std::vector<std::pair<int, std::string>> processes_in(const fs::path& folder) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    if ((!link_ec && inside(cwd, folder)) || cmdline.find(folder.string() + "/") != std::string::npos) {
      found.emplace_back(pid, cmdline);
    }
  }
  return found;
}

}  // namespace

ProcessSweeper::~ProcessSweeper() {
  if (folder_.empty()) return;
  for (const auto& [pid, cmdline] : processes_in(folder_)) ::kill(pid, SIGKILL);
}

namespace {

// The parent of `pid` from /proc/<pid>/stat ("pid (name) state ppid ..."); 0 when it is gone.
int parent_of(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

}  // namespace

std::vector<int> ProcessSweeper::find(const std::string& word) const {
  std::vector<int> pids;
  for (const auto& [pid, cmdline] : processes_in(folder_)) {
    std::error_code ec;
    if (inside(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec), folder_) &&
        cmdline.find(word) != std::string::npos) {
      pids.push_back(pid);
    }
  }
  // A script forks for each command it runs, and the fork shows the script's command line until
  // it execs: such a child of a match is the same program, not another one.
  std::erase_if(pids, [&](int pid) { return std::find(pids.begin(), pids.end(), parent_of(pid)) != pids.end(); });
  return pids;
}

ProgramWindow::ProgramWindow(const Options& options) {
  if (home_.path().empty()) {
    failure_ = "no temporary folder";
    return;
  }
  if (options.fake_browser) opened_log_ = shell::testing::install_fake_browser(home_.path());
  const std::string api = options.api.empty() ? start_demo_service(options) : options.api;
  if (api.empty()) return;

  x_ = std::make_unique<shell::testing::XServer>();
  if (x_->display().empty()) {
    failure_ = "Xvfb did not start";
    return;
  }
  // The README's run command: PLAYVANE_API, the data folder, no launcher update feed; and the
  // automation switch with the renderer screenshots need.
  auto env = shell::testing::program_env(x_->display(), home_.path());
  env["PLAYVANE_API"] = api;
  env["PLAYVANE_LAUNCHER_UPDATE_URL"] = options.launcher_update_url;
  // GTK's and WebKit's caches live until the exit; only the program's own leaks count.
  env["LSAN_OPTIONS"] = std::string("suppressions=") + LSAN_SUPPRESSIONS;
  // JavaScriptCore (built without RTTI) releases its shared pointers through the sanitized
  // program's own copy of libstdc++'s release function, whose type check then fails on
  // JavaScriptCore's objects when the view's script context goes. Only that check in that
  // function is silenced.
  const fs::path ubsan_suppressions = home_.path() / "ubsan_suppressions.txt";
  std::ofstream(ubsan_suppressions) << "vptr:_M_release_last_use\n";
  const char* ubsan_given = std::getenv("UBSAN_OPTIONS");
  env["UBSAN_OPTIONS"] = (ubsan_given && *ubsan_given ? std::string(ubsan_given) + ":" : std::string()) +
                         "suppressions=" + ubsan_suppressions.string();
  driver_ = std::make_unique<shell::testing::WebDriverServer>(env, (home_.path() / "webdriver.log").string());
  if (!driver_->ready()) {
    failure_ = "WebKitWebDriver did not start";
    return;
  }
  if (options.before_start) {
    failure_ = options.before_start(home_.path());
    if (!failure_.empty()) return;
  }
  const auto started = std::chrono::steady_clock::now();
  session_ = std::make_unique<Session>(*driver_, "Playvane", options.program.empty() ? PLAYVANE_PROGRAM : options.program,
                                       options.start_wait.value_or(shell::testing::kSessionStart));
  if (!session_->ok()) {
    failure_ = "no session: " + session_->error() + "\n" + read_text(home_.path() / "webdriver.log");
    return;
  }
  // Ready once the page lists the service's games, or shows what the test waits for.
  const std::string ready = options.ready_script.empty()
                                ? "return document.querySelectorAll('.game-row').length > 0 ? true : null;"
                                : options.ready_script;
  const auto left = options.start_wait ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                             started + *options.start_wait - std::chrono::steady_clock::now())
                                       : kStartWait;
  try {
    if (wait_for(ready, std::max(left, std::chrono::milliseconds(0))).is_null()) {
      failure_ = options.ready_script.empty() ? "the page listed no games" : "the page did not get ready";
    }
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
}

std::string ProgramWindow::start_demo_service(const Options& options) {
  const fs::path demo = home_.path() / "demo";
  {
    ProcessGroup made({{"/bin/bash", DEMO_GAMES_SCRIPT, demo.string()}, {}, -1, (home_.path() / "demo.log").string()});
    if (made.wait_exit(kStartWait) != 0) {
      failure_ = "demo-games.sh failed: " + read_text(home_.path() / "demo.log");
      return "";
    }
  }
  // The service prints its address on standard output, as scripts/run.sh reads it.
  const fs::path service_out = home_.path() / "fake-service.out";
  std::vector<std::string> service_argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > \"$OUT\"", FAKE_SERVICE, "--data",
                                           demo.string()};
  if (options.auto_approve) service_argv.push_back("--auto-approve");
  if (options.demo_studio) service_argv.push_back("--demo-studio");
  service_ = std::make_unique<ProcessGroup>(ProcessGroup::Options{
      service_argv, {{"OUT", service_out.string()}}, -1, (home_.path() / "fake-service.err").string()});
  std::string api;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_text(service_out);
    if (const auto nl = text.find('\n'); nl != std::string::npos) {
      api = text.substr(0, nl);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (api.empty()) {
    failure_ = "the fake game service did not start: " + read_text(home_.path() / "fake-service.err");
  }
  return api;
}

json ProgramWindow::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    json value = session_->execute(script);
    if (!value.is_null() || std::chrono::steady_clock::now() >= deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool ProgramWindow::click(const std::string& xpath, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      const json element = session_->command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
      session_->command("POST", "/element/" + element.begin().value().get<std::string>() + "/click");
      return true;
    } catch (const std::runtime_error&) {
      // Not there yet, or replaced by the page between finding and clicking.
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string ProgramWindow::screenshot(const std::string& name) {
  const std::string path = std::string(PROGRAM_TEST_OUTPUT_DIR) + "/" + name;
  session_->screenshot(path);
  return path;
}

}  // namespace playvane::app::testing
