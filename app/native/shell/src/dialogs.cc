/*
 * Replaces WebKit's alert and confirm boxes with modal GTK message dialogs and answers them once
 * the user responds. A reference to WebKit's dialog is held in an Open record until the response
 * arrives; then the answer is set, WebKit's dialog is closed and released, and the native dialog
 * is destroyed.
 */
#include "dialogs.h"

namespace playvane::shell {
namespace {

struct Open {
  WebKitScriptDialog* dialog;  // one reference, released when the native dialog answers
};

void answered(GtkDialog* native, gint response, gpointer data) {
  auto* open = static_cast<Open*>(data);
  if (webkit_script_dialog_get_dialog_type(open->dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    // Only OK confirms. Cancel, Escape or closing the dialog give some other response, so they
    // count as not confirmed.
    webkit_script_dialog_confirm_set_confirmed(open->dialog, response == GTK_RESPONSE_OK);
  }
  webkit_script_dialog_close(open->dialog);
  webkit_script_dialog_unref(open->dialog);
  delete open;
  gtk_widget_destroy(GTK_WIDGET(native));
}

gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer parent) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // Returning FALSE leaves every other dialog kind to WebKit's own handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && !confirm) return FALSE;

  GtkWidget* native = gtk_message_dialog_new(GTK_WINDOW(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             webkit_script_dialog_get_message(dialog));
  // The page waits until the dialog is closed; WebKit lets the answer come later.
  g_signal_connect(native, "response", G_CALLBACK(answered), new Open{webkit_script_dialog_ref(dialog)});
  gtk_widget_show(native);
  return TRUE;
}

}  // namespace

void use_native_script_dialogs(WebKitWebView* view, GtkWindow* parent, bool automation) {
  // Under automation no handler is connected, so WebKit keeps every dialog.
  if (automation) return;
  g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog), parent);
}

}  // namespace playvane::shell
