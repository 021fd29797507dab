// What the programs that stand in for a second launcher on a test's data folder (other_launcher,
// first_start) start their engine with: an application with no window, and no tasks of its own.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "playvane/engine/app_handle.h"
#include "playvane/engine/engine.h"

namespace playvane::engine::test {

class QuietApp : public AppHandle {
 public:
  explicit QuietApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  std::string version() const override { return "0.1.1"; }
  Result<std::filesystem::path, std::string> data_dir() const override { return data_dir_; }
  void emit(std::string_view, std::string_view) override {}
  Status<std::string> open_url(std::string_view) override { return {}; }
  [[noreturn]] void restart() override { std::abort(); }

 private:
  std::filesystem::path data_dir_;
};

// No tasks; the tests judge the table the launcher starts with, so a library read that a loaded
// machine only slows must not count as a drive that does not answer.
inline EngineOptions quiet_launcher_options() {
  EngineOptions options;
  options.start_tasks = false;
  options.start_refresh_loop = false;
  options.start_launcher_update_loop = false;
  options.drive_answer_bound = std::chrono::seconds(60);
  options.scan_wait = std::chrono::seconds(60);
  options.remembered_grace = std::chrono::seconds(60);
  return options;
}

// The engine such a program runs on `data_dir`; none, its error on standard error, when it did not
// start.
inline std::shared_ptr<Engine> start_quiet_launcher(const std::filesystem::path& data_dir) {
  auto made = new_engine(std::make_shared<QuietApp>(data_dir), quiet_launcher_options());
  if (!made) {
    std::fprintf(stderr, "new_engine: %s\n", made.error().c_str());
    return nullptr;
  }
  return made.value();
}

}  // namespace playvane::engine::test
