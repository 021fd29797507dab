// The page as a player uses it in the journeys: the texts the window shows, read from the page,
// and its buttons, menu items and dialogs, clicked through WebDriver.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "program_window.h"

namespace playvane::app::testing {

using namespace std::chrono_literals;

// The text of the first element matching the CSS selector, white space at its ends removed;
// "" when there is none.
std::string text_of(ProgramWindow& w, const std::string& css);

// Waits until the first element matching `css` reads exactly `text`; else a failure that says
// what it read instead.
::testing::AssertionResult shows(ProgramWindow& w, const std::string& css, const std::string& text,
                                 std::chrono::milliseconds timeout = kPageWait);

// The game view's headline, as shows() waits for it.
inline ::testing::AssertionResult headline_is(ProgramWindow& w, const std::string& text,
                                              std::chrono::milliseconds timeout = kPageWait) {
  return shows(w, ".game-view .headline", text, timeout);
}

// The labels of the game view's action row, joined by " | " (for failure messages).
std::string action_labels(ProgramWindow& w);

// Opens the game from the sidebar's list, by its title.
bool open_game(ProgramWindow& w, const std::string& name);

// Clicks the action row's button whose label starts with `label`.
bool click_action(ProgramWindow& w, const std::string& label);

// Opens the game view's "More options" menu and chooses the item `label`.
bool choose_from_more_options(ProgramWindow& w, const std::string& label);

// Clicks the button `label` in the open dialog of class `dialog`.
bool click_in_dialog(ProgramWindow& w, const std::string& dialog, const std::string& label);

// Waits until no dialog of class `dialog` is open.
bool dialog_closed(ProgramWindow& w, const std::string& dialog);

// Sends a command through the page's bridge, as the page's own wrappers do; "" on success, else
// the rejection's text.
std::string send_command(ProgramWindow& w, const std::string& command, const nlohmann::json& args);

}  // namespace playvane::app::testing
