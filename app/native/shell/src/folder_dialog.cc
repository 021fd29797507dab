/*
 * Shows GTK's native folder chooser on the main thread and hands the outcome to a callback. pick
 * queues the chooser's creation; an Open record keeps the chooser and the callback until the
 * "response" signal, and answered then takes ownership of both. pick_blocking waits on a future
 * that this callback fulfils.
 */
#include "playvane/shell/folder_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <utility>

#include "playvane/shell/gobject_ptr.h"
#include "playvane/shell/main_thread.h"

namespace playvane::shell {
namespace {

struct Open {
  GtkFileChooserNative* chooser;  // owned until the answer
  FolderDialog::Done done;
};

void answered(GtkNativeDialog*, gint response, gpointer data) {
  // The Open record and the chooser's creating reference are released when answered returns.
  std::unique_ptr<Open> open(static_cast<Open*>(data));
  GObjectPtr<GtkFileChooserNative> chooser(open->chooser);
  std::optional<std::filesystem::path> folder;
  // Any response other than accept, such as cancel or closing the chooser, gives no folder.
  if (response == GTK_RESPONSE_ACCEPT) {
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser.get())));
    // An address that names no local file gives no path.
    GPtr<char, g_free> path(file ? g_file_get_path(file.get()) : nullptr);
    if (path) folder = std::filesystem::path(path.get());
  }
  // An empty callback is allowed; the answer is then dropped.
  if (open->done) open->done(std::move(folder));
}

}  // namespace

void FolderDialog::pick(Done done) {
  run_on_main([done = std::move(done)]() mutable {
    // No title of the caller's, no starting folder, no filters, no parent: the chooser's defaults.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Select Folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    auto* open = new Open{chooser, std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(answered), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

std::optional<std::filesystem::path> FolderDialog::pick_blocking() {
  // The promise is shared because a std::function must be copyable and a promise is move-only.
  auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto result = answer->get_future();
  pick([answer](std::optional<std::filesystem::path> folder) { answer->set_value(std::move(folder)); });
  return result.get();
}

}  // namespace playvane::shell
