// The reference the host is measured against: a bare GTK 3 window with one WebKitGTK
// web view at the host's default size, loading one URL. Like the host's smoke mode it
// writes a line naming the page to the file named by TARSEL_WALLET_SMOKE_FILE after every
// finished load, and SIGTERM ends it through the main loop, so both are timed alike.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>

namespace {

void onLoadChanged(WebKitWebView* web, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* target = g_getenv("TARSEL_WALLET_SMOKE_FILE");
  if (target == nullptr) return;
  // The loaded page's path, as the host's smoke line gives it.
  GUri* uri = g_uri_parse(webkit_web_view_get_uri(web), G_URI_FLAGS_NONE, nullptr);
  gchar* line = g_strdup_printf("window page=%s\n", uri != nullptr ? g_uri_get_path(uri) : "");
  g_file_set_contents(target, line, -1, nullptr);
  g_free(line);
  if (uri != nullptr) g_uri_unref(uri);
}

gboolean onTerminate(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_window URL\n");
    return 2;
  }
  g_unix_signal_add(SIGTERM, onTerminate, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 780);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* web = webkit_web_view_new();
  g_signal_connect(web, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  gtk_container_add(GTK_CONTAINER(window), web);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
