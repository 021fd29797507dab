/*
 * Sets up a desktop default handler in a test home. It writes a shell script that appends each
 * address it receives to a log, a .desktop entry that runs the script for http and https, and a
 * mimeapps.list that makes it the default. wait_first_line then polls that log.
 */
#include "support/fake_browser.h"

#include <fstream>
#include <thread>

namespace playvane::shell::testing {

namespace fs = std::filesystem;

fs::path install_fake_browser(const fs::path& home) {
  const fs::path log = home / "opened.log";
  const fs::path script = home / "fake-browser.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  // owner_all makes the script executable, which the Exec line needs because it runs the script
  // directly.
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(home / "data" / "applications");
  std::ofstream(home / "data" / "applications" / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
         "x-scheme-handler/http=fake-browser.desktop\n";
  return log;
}

std::string wait_first_line(const fs::path& log, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    std::string line;
    if (std::getline(in, line) && in) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

}  // namespace playvane::shell::testing
