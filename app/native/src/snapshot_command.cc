#include "commands.h"
#include "playvane/engine/snapshot.h"

namespace playvane::app {

// The same record, in the same form, as the `snapshot` event's payload.
Answer get_snapshot_command(CommandContext& command) {
  return engine::serialize_snapshot(engine::build_snapshot(*command.launcher));
}

}  // namespace playvane::app
