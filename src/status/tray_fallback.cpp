/*
 * Defines a GObject subclass of AppIndicator whose fallback hooks first check the X11 display for
 * a system tray before they chain to the parent class. newDisplayAwareIndicator creates an
 * instance of the subclass and passes the category enum as its nick string. The type is registered
 * lazily on first use, and parentClass finds the AppIndicator class so the hooks can chain up.
 */
#include "status/tray_fallback.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>

#include "common/glib_ptr.h"

namespace tarsel {

namespace {

// The instance and class structs only embed their parents, so the subclass adds no data of its
// own.
struct DisplayAwareIndicator {
  AppIndicator parent;
};
struct DisplayAwareIndicatorClass {
  AppIndicatorClass parent;
};

GType displayAwareIndicatorType();

// An X11 display whose screen has an old-style tray (a manager owns its selection). Without
// one, the status icon would still render its icon (the symbolic SVG, through librsvg: some
// 8 MiB of memory) for a tray that is not there.
bool displayHasTray() {
  GdkDisplay* display = gdk_display_get_default();
  // No display, or a non-X11 display such as Wayland, counts as having no tray.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  // The selection is named per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const GCharPtr selection(g_strdup_printf("_NET_SYSTEM_TRAY_S%d", screen));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.get());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

AppIndicatorClass* parentClass() {
  return APP_INDICATOR_CLASS(g_type_class_peek_parent(g_type_class_peek(displayAwareIndicatorType())));
}

GtkStatusIcon* fallback(AppIndicator* self) {
  if (!displayHasTray()) return nullptr;
  // The parent's hook is called only when it is set. Otherwise no status icon is made.
  return parentClass()->fallback != nullptr ? parentClass()->fallback(self) : nullptr;
}

void unfallback(AppIndicator* self, GtkStatusIcon* icon) {
  // A null icon comes from a fallback that made nothing, so there is nothing to undo.
  if (icon == nullptr) return;
  if (parentClass()->unfallback != nullptr) parentClass()->unfallback(self, icon);
}

void classInit(gpointer klass, gpointer) {
  auto* indicator = static_cast<AppIndicatorClass*>(klass);
  indicator->fallback = fallback;
  indicator->unfallback = unfallback;
}

GType displayAwareIndicatorType() {
  // Being a function-local static, the type is registered once on the first call, and C++ makes
  // that initialisation thread-safe.
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "TarselDisplayAwareIndicator", sizeof(DisplayAwareIndicatorClass), classInit,
      sizeof(DisplayAwareIndicator), nullptr, GTypeFlags{});
  return type;
}

}  // namespace

AppIndicator* newDisplayAwareIndicator(const char* id, const char* iconName, AppIndicatorCategory category) {
  // The enum class is held only for the nick lookup and released once the object exists. An
  // unknown category passes a null nick.
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const GEnumValue* value = g_enum_get_value(categories, category);
  auto* indicator = static_cast<AppIndicator*>(g_object_new(displayAwareIndicatorType(), "id", id, "category",
                                                            value != nullptr ? value->value_nick : nullptr,
                                                            "icon-name", iconName, nullptr));
  g_type_class_unref(categories);
  return indicator;
}

}  // namespace tarsel
