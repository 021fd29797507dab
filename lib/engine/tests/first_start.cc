// A launcher's start and nothing more, for tests of two launchers started at once on one data
// folder. It waits until its standard input closes (the test closes it for all of them at once),
// starts an engine on the data folder it is given, as the launcher does, and prints what the
// start shows of each library and the message for the player, one line each:
//   library <path> available=<0|1>
//   message=<the text, or nothing>
// Usage: first_start DATA_DIR
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "playvane/engine/app_handle.h"
#include "playvane/engine/engine.h"

namespace {

using namespace playvane;

class QuietApp : public engine::AppHandle {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: first_start DATA_DIR\n");
    return 2;
  }
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  engine::EngineOptions options;
  options.start_tasks = false;
  options.start_refresh_loop = false;
  options.start_launcher_update_loop = false;
  // A read slowed by a loaded machine is no drive that does not answer.
  options.drive_answer_bound = std::chrono::seconds(60);
  options.scan_wait = std::chrono::seconds(60);
  options.remembered_grace = std::chrono::seconds(60);
  auto made = engine::new_engine(std::make_shared<QuietApp>(argv[1]), options);
  if (!made) {
    std::fprintf(stderr, "new_engine: %s\n", made.error().c_str());
    return 1;
  }
  auto engine = made.value();
  engine->read_state([](const engine::EngineState& s) {
    for (const auto& l : s.libraries) std::printf("library %s available=%d\n", l.path.c_str(), l.available ? 1 : 0);
    std::printf("message=%s\n", s.message ? s.message->text.c_str() : "");
    return 0;
  });
  std::fflush(stdout);
  return engine->shutdown() ? 0 : 1;
}
