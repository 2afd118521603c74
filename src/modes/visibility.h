// Whether some part of a window can be seen on the screen right now.
#pragma once

#include <gtk/gtk.h>

namespace tarsel {

// On X11: mapped, not iconified, its frame viewable, and the frame clipped to the
// monitors minus the windows stacked above it still has area. Elsewhere: mapped and
// not iconified.
bool windowCanBeSeen(GtkWidget* window);

}  // namespace tarsel
