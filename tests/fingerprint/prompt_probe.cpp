// Runs one fingerprint prompt with the real dialog in a real GTK main loop, the way the
// host does: the check on a worker thread, the dialog on the main thread.
//
//   prompt_probe [--window] [--dark] REASON
//
// Prints "shown FX FY CX CY" once the dialog is on screen (the centres of the fallback and
// cancel buttons, relative to the dialog's window), then "icon X Y W H" (the icon's box in
// the dialog, or "icon none" when the theme has no such icon), then the reply as JSON, and
// exits. --window shows a main window first, which the dialog must be centred on; --dark
// asks for the theme's dark variant, as the host does for its window.
#include "biometric/fingerprint/auth_context.h"
#include "biometric/base/fingerprint_texts.h"
#include "biometric/fingerprint/prompt.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

GtkWidget* findNamed(GtkWidget* widget, const char* name) {
  if (std::strcmp(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = findNamed(static_cast<GtkWidget*>(c->data), name);
  }
  g_list_free(children);
  return found;
}

// Reports the buttons once the dialog is mapped and laid out.
gboolean reportWhenShown(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* t = toplevels; t != nullptr; t = t->next) {
    auto* w = static_cast<GtkWidget*>(t->data);
    if (std::strcmp(gtk_widget_get_name(w), "tarsel-prompt") == 0 && gtk_widget_get_mapped(w)) dialog = w;
  }
  g_list_free(toplevels);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  GtkWidget* fallback = findNamed(dialog, "tarsel-prompt-fallback");
  GtkWidget* cancel = findNamed(dialog, "tarsel-prompt-cancel");
  int fx = 0, fy = 0, cx = 0, cy = 0;
  GtkAllocation a;
  gtk_widget_get_allocation(fallback, &a);
  gtk_widget_translate_coordinates(fallback, dialog, a.width / 2, a.height / 2, &fx, &fy);
  gtk_widget_get_allocation(cancel, &a);
  gtk_widget_translate_coordinates(cancel, dialog, a.width / 2, a.height / 2, &cx, &cy);
  std::printf("shown %d %d %d %d\n", fx, fy, cx, cy);
  GtkWidget* icon = findNamed(dialog, "tarsel-prompt-icon");
  if (icon != nullptr && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), tarsel::fingerprint_text::kIconName)) {
    int ix = 0, iy = 0;
    gtk_widget_get_allocation(icon, &a);
    gtk_widget_translate_coordinates(icon, dialog, 0, 0, &ix, &iy);
    std::printf("icon %d %d %d %d\n", ix, iy, a.width, a.height);
  } else {
    std::printf("icon none\n");
  }
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool withWindow = false;
  std::string reason;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window") == 0) {
      withWindow = true;
    } else if (std::strcmp(argv[i], "--dark") == 0) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    } else {
      reason = argv[i];
    }
  }

  GtkWidget* window = nullptr;
  if (withWindow) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Probe main window");
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
    gtk_window_move(GTK_WINDOW(window), 40, 60);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  tarsel::FingerprintAuth::Options options;
  options.product = "Tarsel Wallet";
  options.presenter = tarsel::gtkPromptPresenter([&window] { return tarsel::visibleWindow(window); });
  tarsel::FingerprintAuth auth(std::move(options));

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::string reply;
  std::thread worker([&] {
    tarsel::AuthContext context = auth.makeAuthContext(tarsel::fingerprint_text::kFallbackTitle);
    const auto failure = auth.evaluateFingerprint(context, reason);
    reply = failure ? failure->dump() : nlohmann::json{{"ok", true}}.dump();
    g_idle_add([](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
  });
  g_timeout_add(20, reportWhenShown, nullptr);
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  if (window != nullptr) gtk_widget_destroy(window);
  std::cout << reply << std::endl;
  return 0;
}
