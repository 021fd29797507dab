// An application handle for benchmarks that build an engine: a fixed version and data folder,
// and nothing shown, opened or restarted.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "playvane/engine/app_handle.h"

namespace playvane::bench {

class QuietApp : public engine::AppHandle {
 public:
  explicit QuietApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string version() const override { return "0.1.1"; }
  Result<std::filesystem::path, std::string> data_dir() const override { return dir_; }
  void emit(std::string_view, std::string_view) override {}
  Status<std::string> open_url(std::string_view) override { return {}; }
  [[noreturn]] void restart() override { std::abort(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace playvane::bench
