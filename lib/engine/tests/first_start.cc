// A launcher's start and nothing more, for tests of two launchers started at once on one data
// folder. It waits until its standard input closes (the test closes it for all of them at once),
// starts an engine on the data folder it is given (its library reads waited for as long as a
// loaded machine makes them take), and prints what the start shows of each library and the
// message for the player, one line each:
//   library <path> available=<0|1>
//   message=<the text, or nothing>
// Usage: first_start DATA_DIR
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "playvane/engine/engine.h"
#include "quiet_launcher.h"

using namespace playvane;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: first_start DATA_DIR\n");
    return 2;
  }
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  const auto engine = engine::test::start_quiet_launcher(argv[1]);
  if (!engine) return 1;
  engine->read_state([](const engine::EngineState& s) {
    for (const auto& l : s.libraries) std::printf("library %s available=%d\n", l.path.c_str(), l.available ? 1 : 0);
    std::printf("message=%s\n", s.message ? s.message->text.c_str() : "");
    return 0;
  });
  std::fflush(stdout);
  return engine->shutdown() ? 0 : 1;
}
