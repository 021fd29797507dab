// A stand-in for a second launcher sharing a library: another user's, or one in a container of its
// own. It starts an engine on the data folder it is given (whose settings.json names the library),
// which scans the library as every launcher does at start, asks Play and Close of a game it finds
// running (Play of one it does not would start it), and prints what it saw as three lines:
//   running=<0, or 1 elsewhere=0|1>
//   play=<the answer, ok, or not asked>
//   close=<the answer, ok, or not asked>
// With `play`, it plays the game whether it found it running or not, asks no Close, and quits
// leaving the game running, as a player who quits the launcher during a game.
// Usage: other_launcher DATA_DIR SLUG [play]
#include <chrono>
#include <cstdio>
#include <string>

#include "playvane/engine/engine.h"
#include "playvane/engine/running_game.h"
#include "quiet_launcher.h"

namespace {

using namespace playvane;

std::string answer(const Status<std::string>& status) { return status ? "ok" : status.error(); }

}  // namespace

int main(int argc, char** argv) {
  const bool play_only = argc == 4 && std::string(argv[3]) == "play";
  if (argc != 3 && !play_only) {
    std::fprintf(stderr, "usage: other_launcher DATA_DIR SLUG [play]\n");
    return 2;
  }
  const std::string slug = argv[2];
  const auto engine = engine::test::start_quiet_launcher(argv[1]);
  if (!engine) return 1;
  const auto running = engine->read_state([&](const engine::EngineState& s) {
    const engine::GameEntry* game = engine::find_game(s, slug);
    return game && game->running ? std::string("1 elsewhere=") + (game->running->elsewhere ? "1" : "0")
                                 : std::string("0");
  });
  std::printf("running=%s\n", running.c_str());
  const bool found = running != "0";
  const bool play = found || play_only;
  std::printf("play=%s\n", play ? answer(engine::play_game(engine, slug)).c_str() : "not asked");
  const bool close = found && !play_only;
  std::printf("close=%s\n", close ? answer(engine::close_game(*engine, slug)).c_str() : "not asked");
  std::fflush(stdout);
  return engine->shutdown() ? 0 : 1;
}
