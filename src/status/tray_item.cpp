/*
 * Exports a StatusNotifierItem on D-Bus with a dbusmenu menu, as the tray form of StatusItem. The
 * constructor builds the menu from the trayMenu table first. When there is a connection it exports
 * the object and watches the watcher's name: each appearance registers the item, while a vanished
 * watcher or a failed registration prints the no-host notice once. Properties are answered on
 * demand from label_ and themePath_, so setTitle only needs to emit change signals. Menu entries
 * match the table row by row: show rewrites labels, action-enabled-changed updates enabled flags,
 * and activations run the named action in the action group.
 */
#include "status/tray_item.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/glib_ptr.h"
#include "common/product.h"
#include "common/signal_connection.h"
#include "status/status_icon.h"
#include "status/status_texts.h"

namespace tarsel {

namespace {

// The Menu property hands panels this path, where the dbusmenu server publishes the menu.
constexpr const char* kItemPath = "/org/tarsel/Wallet/StatusNotifierItem";
constexpr const char* kMenuPath = "/org/tarsel/Wallet/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemId = "tarsel-wallet";

// The item's interface as panels read it. XAyatanaLabel is the text beside the icon that
// some panels draw; the others show the ToolTip (or the Title) instead.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

// "Tarsel Wallet — 12.5 TSL", or the bare name while the label is empty: panels that draw
// no label show this as the tooltip.
std::string itemTitle(std::string_view label) {
  std::string title(kProductName);
  // Leading spaces in the label are skipped: " locked" gives the product name + " — locked", while
  // an empty or all-space label gives the bare name.
  const auto text = label.find_first_not_of(' ');
  if (text != std::string_view::npos) {
    title += " — ";
    title += label.substr(text);
  }
  return title;
}

struct DbusmenuItemUnref {
  void operator()(DbusmenuMenuitem* item) const noexcept { g_object_unref(item); }
};

class TrayItem final : public StatusItem {
 public:
  TrayItem(GDBusConnection* connection, GActionGroup* actions, StatusItemEvents events,
           const std::filesystem::path& bundleRoot)
      : connection_(retain(connection)), actions_(retain(actions)), events_(std::move(events)),
        themePath_(statusIconThemePath(bundleRoot).string()), cancellable_(adopt(g_cancellable_new())) {
    // The menu is built before the connection check, so entries_ always has one item per table row
    // and show works even without a bus.
    buildMenu();
    if (!connection_) {
      noHost();
      return;
    }
    ErrorSlot error;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, error.out());
    if (node != nullptr) {
      // Only method calls and property reads are handled: every property is read-only, so no
      // setter is needed.
      static const GDBusInterfaceVTable vtable{onMethod, onGetProperty, nullptr, {}};
      // The XML describes a single interface, hence index 0.
      objectId_ = g_dbus_connection_register_object(connection_.get(), kItemPath, node->interfaces[0], &vtable, this,
                                                    nullptr, error.out());
      g_dbus_node_info_unref(node);
    }
    // A zero id covers both a failed XML parse and a failed export. emit then drops every signal.
    if (objectId_ == 0) {
      std::fprintf(stderr, "%s: the status item could not be exported: %s\n", kProgramName.data(),
                   error.message().c_str());
      return;
    }
    // Registers now and again whenever a panel's watcher (re)appears.
    watch_ = g_bus_watch_name_on_connection(connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            onWatcherAppeared, onWatcherVanished, this, nullptr);
  }

  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  ~TrayItem() override {
    // Cancelling first makes a pending RegisterStatusNotifierItem reply finish as cancelled, so
    // onRegistered returns without touching this object.
    g_cancellable_cancel(cancellable_.get());
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (objectId_ != 0) g_dbus_connection_unregister_object(connection_.get(), objectId_);
    // The menu may outlive us in the server's or a panel's hands: no handler may reach us after this.
    signals_.clear();
    server_.reset();
    entries_.clear();
    root_.reset();
  }

  void setTitle(std::string_view title) override {
    // An unchanged title emits nothing.
    if (label_ == title) return;
    label_ = std::string(title);
    // The guide is left empty. NewTitle and NewToolTip carry no arguments because panels re-read
    // Title and ToolTip, which are derived from label_.
    emit("XAyatanaNewLabel", g_variant_new("(ss)", label_.c_str(), ""));
    emit("NewTitle", nullptr);
    emit("NewToolTip", nullptr);
  }

  void show(const StatusView& view) override {
    const auto menu = trayMenu_;
    for (std::size_t i = 0; i < menu.size(); ++i) {
      if (menu[i].text == nullptr) continue;
      const std::string text = menu[i].text(view);
      // Index i is valid because buildMenu appended exactly one entry per table row, in order.
      DbusmenuMenuitem* item = entries_[i].get();
      // dbusmenu tells panels of every set, changed or not.
      const gchar* now = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
      if (now == nullptr || text != now) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
      }
    }
  }

 private:
  // The menu from the one table of lines; each line with an action shows its enabled state.
  void buildMenu() {
    // The root has no label. It only carries the about-to-show and event signals, and holds the
    // rows as children.
    root_.reset(dbusmenu_menuitem_new());
    signals_.push_back(
        connectSignal(root_.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(onAboutToShow), this));
    signals_.push_back(connectSignal(root_.get(), DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(onRootEvent), this));
    const StatusView initial = initialView();
    for (const TrayMenuLine& line : trayMenu()) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      entries_.emplace_back(item);
      if (line.text == nullptr) {
        // A separator gets neither a label, an enabled flag nor a click handler.
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, line.text(initial).c_str());
        // Sets the starting state from the action group as it is at build time; later changes
        // arrive through onEnabledChanged. Information rows have no action and stay disabled.
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled(line));
        if (!line.action.empty()) {
          signals_.push_back(
              connectSignal(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(onItemActivated), this));
        }
      }
      dbusmenu_menuitem_child_append(root_.get(), item);
    }
    // Keeps the menu in step with the actions: when applyState disables "lock" for a locked
    // wallet, the Lock row greys out here.
    signals_.push_back(connectSignal(actions_.get(), "action-enabled-changed", G_CALLBACK(onEnabledChanged), this));
    server_ = adopt(dbusmenu_server_new(kMenuPath));
    dbusmenu_server_set_root(server_.get(), root_.get());
  }

  bool enabled(const TrayMenuLine& line) const {
    if (line.action.empty()) return false;
    const std::string name(line.action);
    return g_action_group_get_action_enabled(actions_.get(), name.c_str()) != FALSE;
  }

  static void onEnabledChanged(GActionGroup*, const gchar* name, gboolean enabled, gpointer self) {
    auto* tray = static_cast<TrayItem*>(self);
    const auto menu = tray->trayMenu_;
    for (std::size_t i = 0; i < menu.size(); ++i) {
      // Every row naming this action is updated; rows with an empty action never match a real
      // action name.
      if (menu[i].action == name) {
        dbusmenu_menuitem_property_set_bool(tray->entries_[i].get(), DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
      }
    }
  }

  // Clicks reach disabled lines too; a disabled action does nothing when activated.
  static void onItemActivated(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* tray = static_cast<TrayItem*>(self);
    const auto menu = tray->trayMenu_;
    for (std::size_t i = 0; i < menu.size(); ++i) {
      // Each entry is compared, and only the entry that was clicked activates its row's action.
      if (tray->entries_[i].get() == item) tray->activate(menu[i].action);
    }
  }

  void activate(std::string_view action) {
    const std::string name(action);
    // An action the group does not have is skipped instead of being activated.
    if (g_action_group_has_action(actions_.get(), name.c_str())) {
      g_action_group_activate_action(actions_.get(), name.c_str(), nullptr);
    }
  }

  static gboolean onAboutToShow(DbusmenuMenuitem*, gpointer self) {
    static_cast<TrayItem*>(self)->lookedAt();
    return FALSE;
  }

  // Some panels tell "opened" instead of asking AboutToShow.
  static gboolean onRootEvent(DbusmenuMenuitem*, const gchar* name, GVariant*, guint, gpointer self) {
    if (g_strcmp0(name, "opened") == 0) static_cast<TrayItem*>(self)->lookedAt();
    return FALSE;
  }

  void lookedAt() {
    // The owner may leave this event unset.
    if (events_.lookedAt) events_.lookedAt();
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<TrayItem*>(self);
    const std::string_view name(method);
    if (name == "ProvideXdgActivationToken") {
      const gchar* token = nullptr;
      // "&s" borrows the string from parameters; it becomes a std::string when the callback is
      // called, before parameters go away.
      g_variant_get(parameters, "(&s)", &token);
      if (tray->events_.activationToken) tray->events_.activationToken(token);
    } else if (name == "Activate") {
      // A left click on panels that send it: the window, as the menu's first line.
      tray->activate("open");
    }
    // ContextMenu, SecondaryActivate, Scroll: the panel shows the menu itself.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError** error, gpointer self) {
    const auto* tray = static_cast<TrayItem*>(self);
    const std::string_view name(property);
    // The same name serves as IconName and as the tooltip's icon.
    const std::string icon(kStatusIconName);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(kItemId);
    if (name == "Title") return g_variant_new_string(itemTitle(tray->label_).c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(icon.c_str());
    // Empty when the bundle does not carry the icon.
    if (name == "IconThemePath") return g_variant_new_string(tray->themePath_.c_str());
    // Named icons only: no pixmaps, no overlay, no attention state.
    if (name == "IconPixmap" || name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName" ||
        name == "XAyatanaLabelGuide") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // "@a(iiay)" takes the prebuilt empty pixmap array; the tooltip's title follows the label
      // just as Title does.
      return g_variant_new("(s@a(iiay)ss)", icon.c_str(), g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           itemTitle(tray->label_).c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "XAyatanaLabel") return g_variant_new_string(tray->label_.c_str());
    // Any other name gets D-Bus's UnknownProperty error.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property %s", property);
    return nullptr;
  }

  void emit(const char* signal, GVariant* parameters) {
    if (objectId_ == 0) {
      // Sinking and then dropping the reference frees the floating variant that emitting would
      // otherwise have consumed.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
  }

  static void onWatcherAppeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<TrayItem*>(self);
    // The call uses the default timeout (-1) and the item's cancellable, so destroying the item
    // ends it.
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           tray->cancellable_.get(), onRegistered, tray);
  }

  static void onRegistered(GObject* source, GAsyncResult* result, gpointer self) {
    ErrorSlot error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    // Cancellation only comes from the destructor, and by then self may be gone.
    if (error.cancelled()) return;
    // Any other error means no watcher took the item, which is reported like a missing panel.
    if (error) static_cast<TrayItem*>(self)->noHost();
  }

  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    // At start: no panel. Later: the panel went away; it registers us again when it is back.
    static_cast<TrayItem*>(self)->noHost();
  }

  // Said once: a missing item is then no mystery.
  void noHost() {
    // Once per item: later vanishings and failures stay silent.
    if (toldNoHost_) return;
    toldNoHost_ = true;
    std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), status_text::kNoTrayHost.c_str());
    std::fflush(stderr);
  }

  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<GActionGroup> actions_;
  StatusItemEvents events_;
  const std::string themePath_;
  // Fixed at construction; the constructor, show and every handler index entries_ through this
  // same table.
  const std::span<const TrayMenuLine> trayMenu_ = trayMenu();
  GObjectPtr<GCancellable> cancellable_;
  std::string label_;
  std::unique_ptr<DbusmenuMenuitem, DbusmenuItemUnref> root_;
  // One per line of the table, in its order.
  std::vector<std::unique_ptr<DbusmenuMenuitem, DbusmenuItemUnref>> entries_;
  GObjectPtr<DbusmenuServer> server_;
  // Every handler on the menu's items and the actions, with this as its data.
  std::vector<SignalConnection> signals_;
  // Zero while the object is not exported; emit and the destructor test it.
  guint objectId_ = 0;
  // Zero when no name watch was started.
  guint watch_ = 0;
  bool toldNoHost_ = false;
};

}  // namespace

std::unique_ptr<StatusItem> makeTrayItem(GDBusConnection* connection, GActionGroup* actions, StatusItemEvents events,
                                         const std::filesystem::path& bundleRoot) {
  // A null connection still gives a working menu object; the item then only prints the no-host
  // notice.
  return std::make_unique<TrayItem>(connection, actions, std::move(events), bundleRoot);
}

}  // namespace tarsel
