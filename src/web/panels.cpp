/*
 * Shows modal GTK message dialogs for a page's alert and confirm and for the host's own alerts,
 * none of them running a loop of its own. Each shown dialog is kept as an Open entry in a
 * std::list, whose nodes stay put while others come and go, so the entry's address can be the
 * response signal's user data. onResponse finds that entry and hands it to close, which destroys
 * the dialog and answers and releases any held WebKit dialog before the host's callback runs.
 * closeAll, and with it the destructor, closes whatever is still open as unconfirmed.
 */
#include "web/panels.h"

#include <string>
#include <utility>

#include "common/product.h"
#include "web/web_texts.h"

namespace tarsel {

using web_text::kConfirmAccept;
using web_text::kConfirmCancel;
using web_text::kOk;

// Held WebKit dialogs must be answered and released while their entries still exist, before open_
// itself is destroyed.
Panels::~Panels() { closeAll(); }

// close erases the entry it is given, so taking begin() each time always ends the loop, and false
// makes any confirm read as cancelled.
void Panels::closeAll() {
  while (!open_.empty()) close(open_.begin(), false);
}

// The product name is the bold primary text and the message the secondary text; the "%s" formats
// keep any % in the message from being read as a format.
GtkWidget* Panels::messagePanel(GtkWindow* parent, std::string_view message) {
  const std::string product(kProductName);
  GtkWidget* panel = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                            product.c_str());
  const std::string text(message);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(panel), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(panel), product.c_str());
  return panel;
}

bool Panels::showScriptDialog(GtkWindow* parent, WebKitScriptDialog* dialog) {
  const auto kind = webkit_script_dialog_get_dialog_type(dialog);
  // Prompt and other kinds return false here so that WebKit shows its own dialog for them.
  if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
  GtkWidget* panel = messagePanel(parent, webkit_script_dialog_get_message(dialog));
  if (kind == WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(panel), kOk.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(panel), GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(panel), kConfirmAccept.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(panel), kConfirmCancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
  }
  // The page's script waits until the dialog is closed; WebKit keeps it for us until then.
  open_.push_back(Open{this, panel, webkit_script_dialog_ref(dialog), {}, {}});
  // Connected only after push_back, because the handler's data is the address of the list node,
  // which no later insert or erase moves.
  open_.back().response = connectSignal(panel, "response", G_CALLBACK(onResponse), &open_.back());
  gtk_widget_show(panel);
  return true;
}

void Panels::showAlert(GtkWindow* parent, std::string_view message, std::function<void()> answered) {
  GtkWidget* alert = messagePanel(parent, message);
  gtk_dialog_add_button(GTK_DIALOG(alert), kOk.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
  // Over a hidden window (a start-up failure) it stands in the middle of the screen.
  if (parent == nullptr || !gtk_widget_get_visible(GTK_WIDGET(parent))) {
    gtk_window_set_position(GTK_WINDOW(alert), GTK_WIN_POS_CENTER);
  }
  // A host alert holds no script dialog, so close only destroys it.
  open_.push_back(Open{this, alert, nullptr, std::move(answered), {}});
  open_.back().response = connectSignal(alert, "response", G_CALLBACK(onResponse), &open_.back());
  gtk_widget_show(alert);
}

// Finds the entry by address instead of trusting its fields, and stops at the first match; a
// response for an entry no longer listed does nothing.
void Panels::onResponse(GtkDialog*, gint response, gpointer data) {
  auto* open = static_cast<Open*>(data);
  Panels* owner = open->owner;
  for (auto it = owner->open_.begin(); it != owner->open_.end(); ++it) {
    if (&*it != open) continue;
    // Moved out first, because close erases the entry and the callback with it.
    std::function<void()> answered = std::move(it->answered);
    // Only the confirm's accept button gives GTK_RESPONSE_ACCEPT; OK, Cancel, Escape or closing
    // the window all count as not confirmed.
    owner->close(it, response == GTK_RESPONSE_ACCEPT);
    // Last: it may take the window, and these panels, down.
    if (answered) answered();
    return;
  }
}

// Dialog and script are copied out before the erase destroys the entry that holds them.
void Panels::close(std::list<Open>::iterator open, bool confirmed) {
  GtkWidget* dialog = open->dialog;
  WebKitScriptDialog* script = open->script;
  open_.erase(open);  // and with it the response handler
  gtk_widget_destroy(dialog);
  if (script != nullptr) {
    // Only a confirm carries an answer; an alert is just closed.
    if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(script, confirmed);
    }
    // Closing lets the page's waiting script go on, and the unref balances the ref taken in
    // showScriptDialog.
    webkit_script_dialog_close(script);
    webkit_script_dialog_unref(script);
  }
}

}  // namespace tarsel
