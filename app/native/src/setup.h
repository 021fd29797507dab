// The setup step that builds the one Engine and registers it as `launcher`, the window-event
// handler, and the bridge from the shell's command calls to the dispatcher.
//
// Threading: all three run on the GTK main thread (the shell calls them there).
#pragma once

#include <cstdint>
#include <optional>

#include "dispatcher.h"
#include "launcher_state.h"
#include "playvane/engine/engine.h"
#include "playvane/shell/shell.h"

namespace playvane::app {

// Builds the Engine on `app` (which outlives it) and registers it; a second Engine is dropped.
// Fails with new_engine's text.
Status<std::string> setup_engine(LauncherState& state, engine::AppHandle& app, engine::EngineOptions options = {});

// How old the last finished refresh may be before gaining the focus asks for a new one.
inline constexpr std::uint64_t kStaleAfterMs = 15000;

// Whether a focus change asks for a refresh: gaining the focus with no finished refresh, or with
// one more than kStaleAfterMs old (a clock behind it gives the age 0; an unreadable clock, none,
// counts as fresh). Losing the focus never does.
bool focus_requests_refresh(bool focused, std::optional<std::uint64_t> last_checked_ms,
                            std::optional<std::uint64_t> now_ms);

// Stores the focus in `focused`, then wakes the refresh loop when focus_requests_refresh says so.
// Does nothing without a registered Engine.
void on_window_event(const LauncherState& state, const shell::WindowEvent& event);

// The shell's dispatcher over `dispatcher`: a matched call's Reply answers through it.
shell::Dispatcher shell_dispatcher(CommandDispatcher& dispatcher);

}  // namespace playvane::app
