// The folder chooser, shown by this test process's own GTK loop on a private X server: the test
// plays the user by answering the chooser window that appears.
#include "playvane/shell/folder_dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "playvane/shell/main_thread.h"
#include "support/shell_window.h"

namespace playvane::shell::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own X server, temp folder and dialog. The members are constructed before
// SetUp runs.
class FolderDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty display name means the X server did not start, so the test stops here.
    ASSERT_FALSE(x_.display().empty());
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // gtk_init_check reads the DISPLAY set above, so the order matters.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The test thread owns the default context, as Shell::run does, so run_on_main work from
    // another thread runs on this thread's loop.
    g_main_context_acquire(g_main_context_default());
  }
  // The release matches the acquire in SetUp, one pair per test.
  void TearDown() override { g_main_context_release(g_main_context_default()); }

  // Runs the loop until a file chooser window is shown, or kPageWait has passed.
  GtkFileChooser* wait_for_chooser() {
    const auto deadline = std::chrono::steady_clock::now() + kPageWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each pass runs one iteration without blocking and then sleeps 10 ms, so polling never
      // hangs when no event is pending.
      g_main_context_iteration(nullptr, FALSE);
      GList* windows = gtk_window_list_toplevels();
      GtkFileChooser* found = nullptr;
      for (GList* w = windows; w != nullptr; w = w->next) {
        // Only visible choosers count, and the last one in the list wins.
        if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_FILE_CHOOSER(w->data);
      }
      g_list_free(windows);
      if (found != nullptr) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  // Spins the loop without blocking until done() holds or kPageWait has passed. A timeout is
  // silent, so callers check their condition afterwards.
  template <class Done>
  void run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPageWait;
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  }

  XServer x_;
  TempDir dir_;
  FolderDialog dialog_;
};

TEST_F(FolderDialogTest, ChoosingAFolderAnswersItsPath) {
  const fs::path chosen = dir_.path() / "Games library";
  fs::create_directory(chosen);
  bool answered = false;
  std::optional<fs::path> folder;
  dialog_.pick([&](std::optional<fs::path> f) {
    answered = true;
    folder = std::move(f);
  });
  GtkFileChooser* chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  // The chooser must be a single-folder picker titled "Select Folder".
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Select Folder");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  // The user opens the folder and presses Select.
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(chooser, chosen.c_str()));
  // The new folder may not show at once, so the loop runs until the chooser reports it before
  // Select is pressed.
  run_until([&] {
    char* current = gtk_file_chooser_get_current_folder(chooser);
    const bool there = current != nullptr && chosen == current;
    g_free(current);
    return there;
  });
  // Responding with ACCEPT does what pressing Select does.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  run_until([&] { return answered; });
  ASSERT_TRUE(answered);
  EXPECT_EQ(folder, chosen);
}

TEST_F(FolderDialogTest, ClosingTheChooserAnswersNothing) {
  bool answered = false;
  // Starts non-empty so the test can tell an empty answer from no answer at all.
  std::optional<fs::path> folder = fs::path("unset");
  dialog_.pick([&](std::optional<fs::path> f) {
    answered = true;
    folder = std::move(f);
  });
  GtkFileChooser* chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  // DELETE_EVENT is the response that closing the window gives.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_DELETE_EVENT);
  run_until([&] { return answered; });
  ASSERT_TRUE(answered);
  EXPECT_FALSE(folder.has_value());
}

TEST_F(FolderDialogTest, BlockingPickFromAnotherThreadWaitsForTheUser) {
  std::optional<fs::path> folder = fs::path("unset");
  bool finished = false;
  // pick_blocking waits on this thread while the test thread's loop shows the chooser. finished is
  // set through run_on_main, so it is written on the loop's thread.
  std::thread picker([&] {
    folder = dialog_.pick_blocking();
    run_on_main([&] { finished = true; });
  });
  GtkFileChooser* chooser = wait_for_chooser();
  // Cancel is sent before any assertion so the blocked picker gets its answer and can be joined.
  if (chooser != nullptr) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  run_until([&] { return finished; });
  picker.join();
  ASSERT_NE(chooser, nullptr);
  EXPECT_FALSE(folder.has_value());
}

}  // namespace
}  // namespace playvane::shell::testing
