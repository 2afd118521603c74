// Panels over the main window: the page's alert and confirm, and the host's own alerts.
// Each answers through its dialog's `response` signal; none runs a loop of its own. The
// owner of the panels ends the ones still open when it goes.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <list>
#include <string_view>

#include "common/signal_connection.h"

namespace tarsel {

class Panels {
 public:
  Panels() = default;
  Panels(const Panels&) = delete;
  Panels& operator=(const Panels&) = delete;
  // Ends every open panel without an answer: a page's confirm reads as cancelled.
  ~Panels();
  void closeAll();

  // The page's alert or confirm over `parent`; false for the kinds left to WebKit.
  bool showScriptDialog(GtkWindow* parent, WebKitScriptDialog* dialog);
  // The host's message; `answered` runs once the user dismissed it.
  void showAlert(GtkWindow* parent, std::string_view message, std::function<void()> answered);

 private:
  struct Open {
    Panels* owner;
    GtkWidget* dialog;
    WebKitScriptDialog* script;  // held until answered; none for the host's alerts
    std::function<void()> answered;
    SignalConnection response;
  };
  static GtkWidget* messagePanel(GtkWindow* parent, std::string_view message);
  static void onResponse(GtkDialog* dialog, gint response, gpointer open);
  void close(std::list<Open>::iterator open, bool confirmed);

  std::list<Open> open_;
};

}  // namespace tarsel
