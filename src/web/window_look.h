// How the window presents itself to the desktop: its class (the name the desktop matches
// with the desktop entry), the themed icon, the dark theme variant, and the main menu
// shown as GTK decides with the content area kept at its size.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>

namespace tarsel {

// Before GTK makes its settings (before the application starts up): the dark theme variant
// is GTK's own default from the start, so the theme's stylesheet is parsed once, dark.
void preferDarkThemeFromStart();

// The window class (WM_CLASS's class on X11) is the application id, as the program name
// is, and the dark theme variant. Call it after GTK's start-up, before the first window.
void applyDesktopLook();

// The themed window icon of every window without one of its own. `icons` is an icon theme
// folder to search first (a bundle that is not installed brings one), or empty. Call it
// before the first window is shown.
void applyProgramIcon(const std::filesystem::path& icons);

// Shows the application's menubar in `window` unless the desktop draws it, and keeps the
// content at its size (and minimum size): the window grows by the menubar's height.
void showMenubarAroundContent(GtkWidget* window, int minWidth, int minHeight);

}  // namespace tarsel
