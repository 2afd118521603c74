// How the window presents itself to the desktop: its class (the name the desktop matches
// with the desktop entry), the themed icon, the dark theme variant, and the main menu
// shown as GTK decides with the content area kept at its size.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>

namespace tarsel {

// The window class (WM_CLASS's class on X11) is the application id, as the program name
// is; the dark theme variant and the themed window icon. `icons` is an icon theme folder
// to search first (a bundle that is not installed brings one), or empty. Call it after
// GTK's start-up, before the first window.
void applyDesktopLook(const std::filesystem::path& icons);

// Shows the application's menubar in `window` unless the desktop draws it, and keeps the
// content at its size (and minimum size): the window grows by the menubar's height.
void showMenubarAroundContent(GtkWidget* window, int minWidth, int minHeight);

}  // namespace tarsel
