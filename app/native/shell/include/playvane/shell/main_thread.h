// Hands work to the GTK main thread.
//
// Threading: run_on_main may be called from any thread. On the main thread (the owner of the
// default main context) `work` runs at once; elsewhere it is queued for the main loop and the
// call returns without waiting. Queued work that the loop never reaches (it has ended) is
// dropped with the process.
#pragma once

#include <functional>

namespace playvane::shell {

void run_on_main(std::function<void()> work);

// Whether the calling thread owns the default main context (runs the GTK loop).
bool on_main_thread();

}  // namespace playvane::shell
