#include "desktop/desktop_look.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace tarsel {

namespace {

constexpr const char* kApplicationId = "org.tarsel.Wallet";

// The window's minimum size without a menubar, and the menubar height it was grown by.
struct MenubarGrowth {
  int minWidth;
  int minHeight;
  int applied = 0;
  int pending = 0;  // not yet applied to the window's size
  guint idle = 0;   // the resize that applies it
};

void findMenubar(GtkWidget* child, gpointer found) {
  if (GTK_IS_MENU_BAR(child)) *static_cast<GtkWidget**>(found) = child;
}

gboolean growWindow(gpointer data) {
  auto* window = static_cast<GtkWidget*>(data);
  auto* growth = static_cast<MenubarGrowth*>(g_object_get_data(G_OBJECT(window), "tarsel-menubar-growth"));
  if (growth == nullptr) return G_SOURCE_REMOVE;
  growth->idle = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  gtk_window_resize(GTK_WINDOW(window), width, height + growth->pending);
  growth->pending = 0;
  return G_SOURCE_REMOVE;
}

// The menubar shows up (or goes, when the desktop takes the menu over) after the first
// layout; the window grows or shrinks by its height, so the content keeps its size. The
// user's own resizing leaves the menubar's height alone, so it is never undone.
void onWindowAllocated(GtkWidget* window, GdkRectangle*, gpointer data) {
  auto* growth = static_cast<MenubarGrowth*>(data);
  GtkWidget* menubar = nullptr;
  gtk_container_forall(GTK_CONTAINER(window), findMenubar, &menubar);
  const int height = menubar != nullptr && gtk_widget_get_visible(menubar) ? gtk_widget_get_allocated_height(menubar) : 0;
  if (height == 1) return;  // shown but not laid out yet
  const int change = height - growth->applied;
  if (change == 0) return;
  growth->applied = height;
  GdkGeometry hints{};
  hints.min_width = growth->minWidth;
  hints.min_height = growth->minHeight + height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Resizing from inside a layout pass is lost; the next turn of the loop applies it.
  growth->pending += change;
  if (growth->idle == 0) growth->idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE, growWindow, window, nullptr);
}

// With the window: a resize not yet made goes with it.
void freeGrowth(gpointer data) {
  std::unique_ptr<MenubarGrowth> growth(static_cast<MenubarGrowth*>(data));
  if (growth->idle != 0) g_source_remove(growth->idle);
}

}  // namespace

void prepareDesktopProcess() {
  g_set_prgname(kApplicationId);
  g_set_application_name("Tarsel Wallet");
  // The proprietary NVIDIA driver leaves WebKitGTK's DMA-BUF renderer with a blank
  // window; WebKitGTK applications turn that renderer off there unless the user chose.
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr &&
      g_file_test("/proc/driver/nvidia", G_FILE_TEST_IS_DIR)) {
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }
}

void applyDesktopLook(const std::filesystem::path& bundle) {
  // After GTK's start-up, which sets a class of its own (and drops one set before it).
  gdk_set_program_class(kApplicationId);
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

void showMenubarAroundContent(GtkWidget* window, int minWidth, int minHeight) {
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  gtk_window_set_icon_name(GTK_WINDOW(window), kIconName);
  MenubarGrowth* growth = std::make_unique<MenubarGrowth>(MenubarGrowth{minWidth, minHeight}).release();
  // Owned by the window; the idle resize finds it there, and nothing once the window is gone.
  g_object_set_data_full(G_OBJECT(window), "tarsel-menubar-growth", growth, freeGrowth);
  g_signal_connect(window, "size-allocate", G_CALLBACK(onWindowAllocated), growth);
}

}  // namespace tarsel
