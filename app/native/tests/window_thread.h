// A command sent as the page sends it, from a thread standing for the window's, and how long its
// dispatch kept that thread waiting.
//
// The window's promise is that no dispatch waits on anything (a lock, a drive) for longer than
// kWindowThreadBound. What is measured is the time the thread spent asleep during the dispatch:
// its wall time less its time on a CPU and its time waiting for one (/proc/thread-self/schedstat).
// A dispatch stuck behind a lock or a drive sleeps for as long as it is stuck, however idle the
// machine; one that is only slowed by a busy machine waits for a CPU, which is not counted, so the
// bound holds under any load. Where the kernel keeps no such counts, the wall time is taken.
#pragma once

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "command_args.h"
#include "dispatcher.h"

namespace playvane::app::test {

// How long a dispatch may keep the window's thread asleep: it never waits for a drive. While a
// drive does not answer, a dispatch that waited for it would sleep until it answers, or until the
// launcher gives up on it, at the soonest after a scan's wait (EngineOptions::scan_wait, 500 ms,
// which the tests using this keep): half that catches such a wait however the machine is loaded.
// A busy machine keeps the thread asleep for a while too, behind a lock (the runtime's, the
// allocator's, the kernel's for a new thread) whose holder waits for a CPU: 158 ms was seen once
// under ctest -j16 beside one busy loop per core, so the bound is no tighter.
inline constexpr std::chrono::milliseconds kWindowThreadBound{250};

// This thread's time on a CPU and waiting for one, or none where the kernel does not keep it.
inline std::optional<std::chrono::nanoseconds> scheduled_time() {
  std::ifstream stat("/proc/thread-self/schedstat");
  long long on_cpu = 0;
  long long waiting = 0;
  if (!(stat >> on_cpu >> waiting)) return std::nullopt;
  return std::chrono::nanoseconds(on_cpu + waiting);
}

// One command sent from a thread standing for the window's.
struct WindowThreadCall {
  std::string name;
  std::future<void> returned;  // the dispatch came back to the window's thread
  std::shared_ptr<std::chrono::nanoseconds> held = std::make_shared<std::chrono::nanoseconds>();
  std::shared_ptr<std::promise<Answer>> answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();

  long long held_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(*held).count(); }
};

// Sends `name` with `args_json` through `dispatcher`; `returned` is ready once the dispatch came
// back, and `held` is then how long it kept the thread asleep.
inline WindowThreadCall send_from_window_thread(CommandDispatcher& dispatcher, const std::string& name,
                                                const std::string& args_json) {
  WindowThreadCall call;
  call.name = name + " " + args_json;
  call.returned = std::async(std::launch::async, [&dispatcher, name, args_json, answered = call.answered,
                                                  held = call.held] {
    const auto scheduled_before = scheduled_time();
    const auto begun = std::chrono::steady_clock::now();
    dispatcher.invoke_handler(name, CommandArgs::from_json(args_json),
                              [answered](Answer a) { answered->set_value(std::move(a)); });
    const auto wall = std::chrono::steady_clock::now() - begun;
    const auto scheduled_after = scheduled_time();
    *held = scheduled_before && scheduled_after
                ? std::chrono::duration_cast<std::chrono::nanoseconds>(wall) - (*scheduled_after - *scheduled_before)
                : std::chrono::duration_cast<std::chrono::nanoseconds>(wall);
  });
  return call;
}

}  // namespace playvane::app::test
