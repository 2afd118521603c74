/*
 * Decides whether any part of a GTK window shows on screen: GTK's mapped and iconified state
 * first, then, on X11 only, a walk of the X window tree. The walk climbs from the window to its
 * top-level frame, clips the frame's outer rectangle to the union of the monitors, and subtracts
 * each viewable InputOutput sibling stacked above it. Any area left means the window can be seen.
 * X errors raised during the walk are trapped by the public entry point and count as not visible.
 */
#include "modes/visibility.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <memory>

namespace tarsel {

namespace {

struct RegionFree {
  void operator()(cairo_region_t* r) const noexcept { cairo_region_destroy(r); }
};
using RegionPtr = std::unique_ptr<cairo_region_t, RegionFree>;

// Frees the children list only when XQueryTree handed one back.
struct XFreeDeleter {
  void operator()(Window* w) const noexcept {
    if (w != nullptr) XFree(w);
  }
};
using XChildren = std::unique_ptr<Window, XFreeDeleter>;

// Owns the children list of one XQueryTree call; reusing a Tree frees the previous list through
// reset.
struct Tree {
  Window root = 0;
  Window parent = 0;
  XChildren children;
  unsigned count = 0;
};

// The list is adopted even when the call fails, so a reused Tree never keeps an old list.
bool queryTree(Display* display, Window window, Tree& tree) {
  Window* children = nullptr;
  const Status ok = XQueryTree(display, window, &tree.root, &tree.parent, &children, &tree.count);
  tree.children.reset(children);
  return ok != 0;
}

// X gives x and y at the outer corner of the border but width and height inside it, so a 100x50
// window with border 2 covers 104x54.
cairo_rectangle_int_t outerRect(const XWindowAttributes& a) {
  return {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
}

bool x11WindowCanBeSeen(GdkDisplay* gdkDisplay, GdkWindow* gdkWindow) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
  // The frame is the ancestor that is a child of the root (the window itself without a WM).
  Window frame = GDK_WINDOW_XID(gdkWindow);
  Tree tree;
  while (true) {
    if (!queryTree(display, frame, tree)) return false;
    // A parent of 0 ends the climb when the queried window has no parent.
    if (tree.parent == tree.root || tree.parent == 0) break;
    frame = tree.parent;
  }
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, frame, &attributes) == 0 || attributes.map_state != IsViewable) return false;

  const cairo_rectangle_int_t frameRect = outerRect(attributes);
  RegionPtr visible(cairo_region_create_rectangle(&frameRect));
  RegionPtr monitors(cairo_region_create());
  for (int i = 0, n = gdk_display_get_n_monitors(gdkDisplay); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(gdkDisplay, i);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    // GDK gives monitor geometry in scaled units while X uses device pixels, so a 1920x1080
    // monitor at scale 2 becomes 3840x2160.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const cairo_rectangle_int_t device{geometry.x * scale, geometry.y * scale, geometry.width * scale,
                                       geometry.height * scale};
    cairo_region_union_rectangle(monitors.get(), &device);
  }
  cairo_region_intersect(visible.get(), monitors.get());

  // XQueryTree lists the root's children bottom to top: subtract what lies above the frame.
  Tree stack;
  if (!queryTree(display, tree.root, stack)) return false;
  bool above = false;
  // Stops early once nothing is left, since later siblings can only remove more.
  for (unsigned i = 0; i < stack.count && !cairo_region_is_empty(visible.get()); ++i) {
    const Window sibling = stack.children.get()[i];
    if (sibling == frame) {
      above = true;
      continue;
    }
    if (!above) continue;
    XWindowAttributes other;
    if (XGetWindowAttributes(display, sibling, &other) == 0) continue;
    // InputOnly windows draw nothing and so hide nothing.
    if (other.map_state != IsViewable || other.c_class != InputOutput) continue;
    const cairo_rectangle_int_t rect = outerRect(other);
    cairo_region_subtract_rectangle(visible.get(), &rect);
  }
  return !cairo_region_is_empty(visible.get());
}

}  // namespace

bool windowCanBeSeen(GtkWidget* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  if (gdkWindow == nullptr || !gtk_widget_get_mapped(window)) return false;
  const GdkWindowState state = gdk_window_get_state(gdkWindow);
  if ((state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0) return false;
  GdkDisplay* display = gdk_window_get_display(gdkWindow);
  // Off X11 the checks stop at GTK's own window state.
  if (!GDK_IS_X11_DISPLAY(display)) return true;
  // Windows may vanish between two queries; such errors only mean "not there".
  gdk_x11_display_error_trap_push(display);
  const bool seen = x11WindowCanBeSeen(display, gdkWindow);
  gdk_x11_display_error_trap_pop_ignored(display);
  return seen;
}

}  // namespace tarsel
