#include "web/window_look.h"

#include <glib.h>

#include <memory>
#include <string>

#include "common/product.h"
#include "common/source_holder.h"

namespace tarsel {

namespace {

constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// The window's minimum size without a menubar, and the menubar height it was grown by.
// Owned by the window: the resize still to come ends with it.
struct MenubarGrowth {
  int minWidth = 0;
  int minHeight = 0;
  int applied = 0;
  int pending = 0;       // not yet applied to the window's size
  SourceHolder resize;   // the resize that applies it
};

void findMenubar(GtkWidget* child, gpointer found) {
  if (GTK_IS_MENU_BAR(child)) *static_cast<GtkWidget**>(found) = child;
}

void growWindow(GtkWidget* window, MenubarGrowth& growth) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  gtk_window_resize(GTK_WINDOW(window), width, height + growth.pending);
  growth.pending = 0;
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
  if (!growth->resize.active()) growth->resize.once(0, [window, growth] { growWindow(window, *growth); });
}

void freeGrowth(gpointer data) { std::unique_ptr<MenubarGrowth> growth(static_cast<MenubarGrowth*>(data)); }

struct PixbufListFree {
  void operator()(GList* icons) const noexcept { g_list_free_full(icons, g_object_unref); }
};
using PixbufList = std::unique_ptr<GList, PixbufListFree>;

// The program's icon from the icon theme, in the sizes panels and window switchers draw.
// Given only the icon's name, GTK loads every size the theme holds, 512 x 512 included (a
// mebibyte of pixels kept by the window, and as much again sent to the X server), before
// the window first shows.
PixbufList programIcons() {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const std::string name(kIconName);
  GList* icons = nullptr;
  for (const int size : {16, 24, 32, 48, 64, 128}) {
    GdkPixbuf* icon = gtk_icon_theme_load_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
    if (icon != nullptr) icons = g_list_append(icons, icon);
  }
  return PixbufList(icons);
}

}  // namespace

void preferDarkThemeFromStart() {
  // GTK parses the theme as it makes its settings, from their defaults and the settings
  // files, and again on every change of the preference: set afterwards, the light
  // variant would be parsed first for nothing. Settings files and the desktop still
  // override this default; applyDesktopLook has the last word as before.
  gpointer settingsClass = g_type_class_ref(GTK_TYPE_SETTINGS);
  GParamSpec* preference = g_object_class_find_property(G_OBJECT_CLASS(settingsClass), kPreferDark);
  if (preference != nullptr && G_IS_PARAM_SPEC_BOOLEAN(preference)) {
    G_PARAM_SPEC_BOOLEAN(preference)->default_value = TRUE;
  }
  g_type_class_unref(settingsClass);
}

void applyDesktopLook() {
  // After GTK's start-up, which sets a class of its own (and drops one set before it).
  gdk_set_program_class(std::string(kApplicationId).c_str());
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // Set only where something turned the preference off: each set parses the theme anew.
    gboolean dark = FALSE;
    g_object_get(settings, kPreferDark, &dark, nullptr);
    if (!dark) g_object_set(settings, kPreferDark, TRUE, nullptr);
  }
}

void applyProgramIcon(const std::filesystem::path& icons) {
  std::error_code error;
  if (!icons.empty() && std::filesystem::is_directory(icons, error)) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
  }
  // Every window without an icon of its own, the main window included, shows this one.
  if (const PixbufList icons = programIcons()) {
    gtk_window_set_default_icon_list(icons.get());
  } else {
    gtk_window_set_default_icon_name(std::string(kIconName).c_str());
  }
}

void showMenubarAroundContent(GtkWidget* window, int minWidth, int minHeight) {
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  auto owned = std::make_unique<MenubarGrowth>();
  owned->minWidth = minWidth;
  owned->minHeight = minHeight;
  MenubarGrowth* growth = owned.release();
  // Owned by the window; the idle resize finds it there, and nothing once the window is gone.
  g_object_set_data_full(G_OBJECT(window), "tarsel-menubar-growth", growth, freeGrowth);
  g_signal_connect(window, "size-allocate", G_CALLBACK(onWindowAllocated), growth);
}

}  // namespace tarsel
