// How the host presents itself to the desktop: its identity (the names the desktop
// matches with the desktop entry), the themed icon, the dark theme variant, and the
// main menu shown as GTK decides with the content area kept at its size.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>

namespace tarsel {

inline constexpr const char* kIconName = "org.tarsel.Wallet";

// Before GTK or WebKit start: the program name (WM_CLASS's instance on X11, app_id on
// Wayland) is the application id, and the web view's known blank-window fault on some
// GPU drivers is avoided. Reads and sets the environment, so call it first in main.
void prepareDesktopProcess();

// The window class (WM_CLASS's class on X11) is the application id too, the dark theme
// variant and the themed window icon. A bundle that is not installed
// (the build tree) brings its icon folder, which is added to the theme's search path.
void applyDesktopLook(const std::filesystem::path& bundle);

// Shows the application's menubar in `window` unless the desktop draws it, and keeps the
// content at its size (and minimum size): the window grows by the menubar's height.
void showMenubarAroundContent(GtkWidget* window, int minWidth, int minHeight);

}  // namespace tarsel
