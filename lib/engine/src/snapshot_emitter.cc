#include "playvane/engine/engine.h"
#include "playvane/engine/snapshot.h"

namespace playvane::engine {

void snapshot_emitter(std::shared_ptr<Engine> engine) {
  for (;;) {
    engine->changed.wait();
    if (engine->runtime.stopping()) return;
    const std::string text = serialize_snapshot(build_snapshot(*engine));
    engine->app->emit("snapshot", text);
    // Changes during the pause are stored as one wake-up, so a burst gives one more snapshot.
    if (!engine->runtime.pause(engine->options.snapshot_pause)) return;
  }
}

}  // namespace playvane::engine
