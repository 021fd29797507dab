// A desktop default handler for https: addresses that only writes down what it was given, set
// up in the data and configuration folders of a test home (XDG_DATA_HOME, XDG_CONFIG_HOME as
// program_env() sets them).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace playvane::shell::testing {

// Installs the handler; returns the file it appends each address to.
std::filesystem::path install_fake_browser(const std::filesystem::path& home);

// Waits (up to `timeout`) until `log` holds a line; returns the first line or "".
std::string wait_first_line(const std::filesystem::path& log, std::chrono::milliseconds timeout);

}  // namespace playvane::shell::testing
