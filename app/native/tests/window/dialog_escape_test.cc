// Escape in the studio's dialogs in the real window, after each dialog's main action: once the
// button that had focus is gone (the shown-once token and link) or stays with a refusal below it.
// WebKit delivers Escape to the open dialog as its cancel request wherever focus is; the page must
// take that request as the close. Screenshots are kept next to this test's binary
// (dialog_token_created.png, dialog_invite_created.png, dialog_new_game_refused.png, and
// studio_games_table.png: the games table before its dialog opens).
#include <gtest/gtest.h>

#include <functional>

#include "program_window.h"

namespace playvane::app::testing {
namespace {

using nlohmann::json;

const std::string kDialog = "//dialog[contains(@class,'modal-dialog')]";

// Presses and releases Escape on whatever has focus.
void press_escape(ProgramWindow& w) {
  const json key = {{"type", "key"},
                    {"id", "keyboard"},
                    {"actions", json::array({{{"type", "keyDown"}, {"value", "\uE00C"}}, {{"type", "keyUp"}, {"value", "\uE00C"}}})}};
  w.session().command("POST", "/actions", {{"actions", json::array({key})}});
  w.session().command("DELETE", "/actions");
}

// Types `text` into the element at `xpath`; false when the element never appeared.
bool type_into(ProgramWindow& w, const std::string& xpath, const std::string& text) {
  if (!w.click(xpath)) return false;
  const json element = w.session().command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
  w.session().command("POST", "/element/" + element.begin().value().get<std::string>() + "/value", {{"text", text}});
  return true;
}

// Signs in as the demo studio's owner and opens the studio's `tab`.
void open_studio_tab(ProgramWindow& w, const std::string& tab) {
  ASSERT_TRUE(w.click("//button[contains(@class,'account-row')]"));
  ASSERT_TRUE(w.click("//button[contains(@class,'nav-row') and normalize-space(.)='Studio']", std::chrono::seconds(30)));
  ASSERT_TRUE(w.click("//button[contains(@class,'studio-tab') and normalize-space(.)='" + tab + "']"));
}

struct DialogCase {
  const char* name;
  const char* tab;
  const char* opener;  // the button's text
  std::function<void(ProgramWindow&)> act;
  const char* screenshot;
  // Runs on the tab before the dialog opens, when given.
  std::function<void(ProgramWindow&)> check_tab = nullptr;
};

void escape_after_main_action(const DialogCase& c) {
  ProgramWindow::Options options;
  options.fake_browser = true;
  options.demo_studio = true;
  ProgramWindow w(options);
  ASSERT_EQ(w.failure(), "") << "the program's window did not come up";
  open_studio_tab(w, c.tab);
  if (::testing::Test::HasFatalFailure()) return;
  if (c.check_tab) c.check_tab(w);
  ASSERT_TRUE(w.click("//button[normalize-space(.)='" + std::string(c.opener) + "']"));
  ASSERT_EQ(w.wait_for("return document.querySelector('dialog.modal-dialog')?.open ? true : null;"), true);
  c.act(w);
  if (::testing::Test::HasFatalFailure()) return;
  w.screenshot(c.screenshot);
  // Focus is inside the dialog, whatever became of the control that had it (the page moves it
  // in the same turn as the change that took the control away).
  EXPECT_EQ(w.session().execute("return document.querySelector('dialog').contains(document.activeElement);"), true)
      << c.name;
  press_escape(w);
  EXPECT_EQ(w.wait_for("return document.querySelector('dialog') ? null : true;"), true)
      << "Escape left the " << c.name << " dialog open";
  // A new dialog opens from the same button.
  ASSERT_TRUE(w.click("//button[normalize-space(.)='" + std::string(c.opener) + "']"));
  EXPECT_EQ(w.wait_for("return document.querySelector('dialog.modal-dialog')?.open ? true : null;"), true);
}

TEST(DialogEscape, TokenDialogClosesOnceTheTokenIsShown) {
  escape_after_main_action({"token", "API tokens", "Create token",
                            [](ProgramWindow& w) {
                              ASSERT_TRUE(type_into(w, kDialog + "//input[@placeholder='ci']", "ci"));
                              ASSERT_TRUE(w.click(kDialog + "//button[@type='submit']"));
                              ASSERT_EQ(w.wait_for("const s = document.querySelector('dialog input.secret');"
                                                   "return s && s.value !== '' ? true : null;"),
                                        true);
                            },
                            "dialog_token_created.png"});
}

TEST(DialogEscape, InviteDialogClosesOnceTheLinkIsShown) {
  escape_after_main_action({"invite", "Members", "Invite people",
                            [](ProgramWindow& w) {
                              ASSERT_TRUE(w.click(kDialog + "//button[@type='submit']"));
                              ASSERT_EQ(w.wait_for("const s = document.querySelector('dialog input.secret');"
                                                   "return s && s.value !== '' ? true : null;"),
                                        true);
                            },
                            "dialog_invite_created.png"});
}

TEST(DialogEscape, NewGameDialogClosesAfterARefusal) {
  // The demo studio has "My Game" already.
  escape_after_main_action({"new game", "Games", "New game",
                            [](ProgramWindow& w) {
                              ASSERT_TRUE(type_into(w, kDialog + "//input[@placeholder='Ashfall']", "My Game"));
                              ASSERT_TRUE(w.click(kDialog + "//button[@type='submit']"));
                              ASSERT_TRUE(w.wait_for("return document.querySelector('dialog [role=alert]') ? true : null;")
                                              .is_boolean());
                            },
                            "dialog_new_game_refused.png",
                            [](ProgramWindow& w) {
                              // The games table's rows are table rows, each cell under its header.
                              const json rows = w.wait_for(
                                  "const t = document.querySelector('.studio-games table');"
                                  "if (!t || t.tBodies[0].rows.length === 0) return null;"
                                  "const heads = [...t.tHead.rows[0].cells].map((c) => c.getBoundingClientRect().left);"
                                  "return [...t.tBodies[0].rows].map((r) => [getComputedStyle(r).display,"
                                  "  [...r.cells].every((c, i) => c.getBoundingClientRect().left === heads[i])]);");
                              ASSERT_TRUE(rows.is_array()) << rows;
                              for (const json& row : rows) EXPECT_EQ(row, json::array({"table-row", true})) << rows;
                              w.screenshot("studio_games_table.png");
                            }});
}

}  // namespace
}  // namespace playvane::app::testing
