#include "desktop/desktop_look.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace tarsel {

namespace {

constexpr const char* kApplicationId = "org.tarsel.Wallet";

// The size the content must keep, and whether the window was corrected for the menubar.
struct ContentTarget {
  GtkWidget* window;
  int width;
  int height;
  int minWidth;
  int minHeight;
  gulong handler = 0;
};

void onContentAllocated(GtkWidget* content, GdkRectangle* area, gpointer data) {
  // A copy: disconnecting frees the target. Only the first layout is corrected; later
  // the user's resizing rules.
  const ContentTarget target = *static_cast<ContentTarget*>(data);
  g_signal_handler_disconnect(content, target.handler);
  const int extraWidth = std::max(0, target.width - area->width);
  const int extraHeight = std::max(0, target.height - area->height);
  if (extraWidth == 0 && extraHeight == 0) return;
  GdkGeometry hints{};
  hints.min_width = target.minWidth + extraWidth;
  hints.min_height = target.minHeight + extraHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(target.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(target.window), &width, &height);
  gtk_window_resize(GTK_WINDOW(target.window), width + extraWidth, height + extraHeight);
}

void freeTarget(gpointer data, GClosure*) { delete static_cast<ContentTarget*>(data); }

}  // namespace

void prepareDesktopProcess() {
  g_set_prgname(kApplicationId);
  gdk_set_program_class(kApplicationId);
  g_set_application_name("Tarsel Wallet");
  // The proprietary NVIDIA driver leaves WebKitGTK's DMA-BUF renderer with a blank
  // window; WebKitGTK applications turn that renderer off there unless the user chose.
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr &&
      g_file_test("/proc/driver/nvidia", G_FILE_TEST_IS_DIR)) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }
}

void applyDesktopLook(const std::filesystem::path& bundle) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  const auto icons = bundle / "Contents" / "Resources" / "icons";
  std::error_code error;
  if (!bundle.empty() && std::filesystem::is_directory(icons, error)) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
  }
  gtk_window_set_default_icon_name(kIconName);
}

void showMenubarAroundContent(GtkWidget* window, GtkWidget* content, int width, int height, int minWidth,
                              int minHeight) {
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  gtk_window_set_icon_name(GTK_WINDOW(window), kIconName);
  auto target = std::make_unique<ContentTarget>(ContentTarget{window, width, height, minWidth, minHeight});
  ContentTarget* raw = target.get();
  raw->handler = g_signal_connect_data(content, "size-allocate", G_CALLBACK(onContentAllocated), target.release(),
                                       freeTarget, GConnectFlags{});
}

}  // namespace tarsel
