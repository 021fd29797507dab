#include "playvane/engine/library_drive_work.h"

#include <algorithm>
#include <memory>

#include "playvane/engine/engine.h"

namespace playvane::engine {

DriveWaits::Waited wait_on_library_drive(Engine& engine, const std::string& library, std::function<void()> work,
                                         const client::CancelFlag* cancel, const std::function<void()>& on_long_wait) {
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  // The wait is shown (on_long_wait) only past a moment: most drives answer at once, and a wait
  // that flashes by is noise on the page. Whether the drive answers meanwhile is the looks' to say.
  auto show_at = on_long_wait ? DriveWaits::Clock::now() + kShowDriveWaitAfter : DriveWaits::kNoDeadline;
  for (;;) {
    DriveWaits::Ticket ticket = engine.drive_waits.start(library, [shared] { (*shared)(); });
    DriveWaits::Waited waited;
    while ((waited = DriveWaits::wait(ticket, show_at, DriveWaits::Clock::duration::max(), cancel)) ==
           DriveWaits::Waited::Deadline) {
      show_at = DriveWaits::kNoDeadline;
      on_long_wait();
    }
    if (waited != DriveWaits::Waited::Ended || ticket.ours) return waited;
    // Another's work ended: ours now.
  }
}

bool run_on_library_drive(Engine& engine, const std::string& library, std::function<void()> work) {
  // A drive shown as not answering is not asked again: each game there would wait out the bound.
  if (!engine.drive_waits.answering(library)) return false;
  const auto silence = std::min(engine.options.refresh_drive_wait, engine.options.drive_answer_bound);
  return engine.drive_waits.run(library, DriveWaits::kNoDeadline, silence, std::move(work)) == DriveWaits::Waited::Ended;
}

}  // namespace playvane::engine
