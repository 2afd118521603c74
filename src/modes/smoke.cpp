// The smoke report: one line about the window, rewritten after every finished load.
#include "app/app.h"
#include "modes/report.h"
#include "modes/visibility.h"

namespace tarsel {

void App::writeSmokeReport() {
  const char* target = g_getenv("TARSEL_WALLET_SMOKE_FILE");
  if (target == nullptr || *target == '\0' || window == nullptr) return;

  WindowReport report;
  // The content area's size: a menubar drawn in the window is not part of it.
  int width = 0;
  int height = 0;
  if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window)); content != nullptr && gtk_widget_get_realized(content)) {
    width = gtk_widget_get_allocated_width(content);
    height = gtk_widget_get_allocated_height(content);
  } else {
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  }
  report.width = width;
  report.height = height;
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  const bool iconified =
      gdkWindow != nullptr && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  report.visible = gtk_widget_get_visible(window) && !iconified;
  report.onScreen = windowCanBeSeen(window);
  report.key = gtk_window_is_active(GTK_WINDOW(window));
  if (const char* uri = webkit_web_view_get_uri(web)) report.pageURI = uri;
  if (const char* title = gtk_window_get_title(GTK_WINDOW(window))) report.title = title;

  // Atomic: a reader never sees half a line; a failure to write is not reported.
  const std::string line = smokeLine(report);
  g_file_set_contents(target, line.data(), static_cast<gssize>(line.size()), nullptr);
}

}  // namespace tarsel
