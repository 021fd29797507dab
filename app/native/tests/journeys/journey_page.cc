/*
 * Drives the program's page from the journeys: it reads and waits for element text, clicks buttons
 * found by XPath built from visible labels, and sends commands the way the page does. Each helper
 * runs script in the page through the window's session, and the click helpers pass on w.click's
 * result.
 */
#include "journey_page.h"

namespace playvane::app::testing {

using nlohmann::json;

namespace {

// An XPath string literal for text holding no apostrophe (the journeys' labels).
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

std::string text_of(ProgramWindow& w, const std::string& css) {
  const json text = w.session().execute(
      "const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : '';", json::array({css}));
  // Empty when no element matches, or when the script yields anything but a string.
  return text.is_string() ? text.get<std::string>() : "";
}

::testing::AssertionResult shows(ProgramWindow& w, const std::string& css, const std::string& text,
                                 std::chrono::milliseconds timeout) {
  // css and text go in as JSON string literals, so quotes in them stay escaped. The script yields
  // true only on an exact match of the trimmed text, otherwise null.
  const json seen = w.wait_for("const e = document.querySelector(" + json(css).dump() +
                                   ");"
                                   "return e && e.textContent.trim() === " +
                                   json(text).dump() + " ? true : null;",
                               timeout);
  if (seen == true) return ::testing::AssertionSuccess();
  // The text is read again here, so the message shows what the element held after the wait, along
  // with the action buttons.
  return ::testing::AssertionFailure() << css << " reads \"" << text_of(w, css) << "\", not \"" << text
                                       << "\"; actions: " << action_labels(w);
}

std::string action_labels(ProgramWindow& w) {
  const json labels = w.session().execute(
      "return Array.from(document.querySelectorAll('.game-actions > button'), (b) => b.textContent.trim())"
      "  .join(' | ');");
  return labels.is_string() ? labels.get<std::string>() : "";
}

bool open_game(ProgramWindow& w, const std::string& name) {
  return w.click("//button[contains(@class,'game-row')][.//span[contains(@class,'title') and normalize-space(.)=" +
                 quoted(name) + "]]");
}

bool click_action(ProgramWindow& w, const std::string& label) {
  // The label is matched as a prefix, so "Install" also finds a button reading "Install 1.1".
  // Disabled buttons are skipped.
  return w.click("//div[contains(@class,'game-actions')]/button[not(@disabled)][starts-with(normalize-space(.)," +
                 quoted(label) + ")]");
}

bool choose_from_more_options(ProgramWindow& w, const std::string& label) {
  // The && skips the menu item when the More options button could not be clicked.
  return w.click("//div[contains(@class,'game-actions')]/button[@title='More options']") &&
         w.click("//ul[@role='menu']//button[@role='menuitem'][not(@disabled)][normalize-space(.)=" + quoted(label) +
                 "]");
}

bool click_in_dialog(ProgramWindow& w, const std::string& dialog, const std::string& label) {
  return w.click("//dialog[contains(@class," + quoted(dialog) + ")][@open]//button[normalize-space(.)=" +
                 quoted(label) + "]");
}

bool dialog_closed(ProgramWindow& w, const std::string& dialog) {
  // dialog goes into the CSS selector unquoted, so it must be a bare class name.
  return w.wait_for("return document.querySelector('dialog." + dialog + "[open]') ? null : true;") == true;
}

std::string send_command(ProgramWindow& w, const std::string& command, const nlohmann::json& args) {
  // done gets an empty string when the handler's promise resolves, and the error's message (or the
  // error as text) when it rejects. An empty result therefore means success.
  const json answer = w.session().execute_async(
      "const [cmd, args, done] = arguments;"
      "window.webkit.messageHandlers.playvane.postMessage({cmd, args}).then(() => done(''),"
      "  (e) => done(String(e && e.message ? e.message : e)));",
      json::array({command, args}));
  // A non-string answer comes back as its JSON text.
  return answer.is_string() ? answer.get<std::string>() : answer.dump();
}

}  // namespace playvane::app::testing
