// An application indicator that makes no old-style tray icon where the display cannot
// show one. Without a StatusNotifierWatcher the library falls back to a GtkStatusIcon,
// which exists only on X11; elsewhere (Wayland) it warns about a missing widget at
// start and at quit, and shows nothing. On X11 it is made only when a system tray is there
// at that moment.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

namespace tarsel {

// Like app_indicator_new; the result is owned by the caller.
AppIndicator* newDisplayAwareIndicator(const char* id, const char* iconName, AppIndicatorCategory category);

}  // namespace tarsel
