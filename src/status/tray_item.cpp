#include "status/tray_item.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "common/glib_ptr.h"
#include "common/product.h"
#include "status/status_icon.h"
#include "status/status_texts.h"
#include "status/tray_fallback.h"

namespace tarsel {

namespace {

constexpr const char* kIndicatorId = "tarsel-wallet";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Panels that draw no label show the title (often as the tooltip), so it carries the same
// state: "Tarsel Wallet — 12.5 TSL", or the bare name while the label is empty.
std::string itemTitle(std::string_view label) {
  std::string title(kProductName);
  const auto text = label.find_first_not_of(' ');
  if (text != std::string_view::npos) {
    title += " — ";
    title += label.substr(text);
  }
  return title;
}

class TrayItem final : public StatusItem {
 public:
  TrayItem(const StatusMenuLines& lines, StatusCommands commands, const std::filesystem::path& bundleRoot)
      : lines_(lines), commands_(std::move(commands)) {
    // A plain name from a theme folder, so that panels may recolour the symbolic icon; the
    // bundle's own folder when it has one, else the installed hicolor theme.
    const std::string icon(kStatusIconName);
    indicator_ = adopt(newDisplayAwareIndicator(kIndicatorId, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (const auto themes = statusIconThemePath(bundleRoot); !themes.empty()) {
      app_indicator_set_icon_theme_path(indicator_.get(), themes.c_str());
    }
    app_indicator_set_title(indicator_.get(), itemTitle("").c_str());
    // The icon stands alone until a state or a quit gives it a text.
    app_indicator_set_label(indicator_.get(), "", "");

    menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));  // ours until the end
    GtkMenuShell* shell = GTK_MENU_SHELL(menu_.get());
    open_ = addItem(shell, lines_.open, G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
      auto* item = static_cast<TrayItem*>(self);
      if (item->lines_.open.enabled) item->commands_.open();
    }));
    lock_ = addItem(shell, lines_.lock, G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
      // dbusmenu delivers clicks to disabled items as well: "Locked" must do nothing.
      auto* item = static_cast<TrayItem*>(self);
      if (item->lines_.lock.enabled) item->commands_.lock();
    }));
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    // Information lines: no handler, so a click on them cannot do anything.
    node_ = addItem(shell, lines_.node, nullptr);
    balance_ = addItem(shell, lines_.balance, nullptr);
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    addItem(shell, MenuLine{std::string(status_text::kQuit), true}, G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
      static_cast<TrayItem*>(self)->commands_.quit();
    }));
    gtk_widget_show_all(menu_.get());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);

    // Without a watcher the library shows an old-style icon that most desktops never
    // display; say so once, so that a missing item is not a mystery.
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                              [](GDBusConnection*, const gchar*, gpointer self) {
                                static_cast<TrayItem*>(self)->noWatcher();
                              },
                              this, nullptr);
  }

  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  ~TrayItem() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    indicator_.reset();
    if (menu_) gtk_widget_destroy(menu_.get());
    menu_.reset();
  }

  void setTitle(std::string_view title) override {
    const std::string text(title);
    app_indicator_set_label(indicator_.get(), text.c_str(), "");
    app_indicator_set_title(indicator_.get(), itemTitle(title).c_str());
  }

  void refresh() override {
    show(open_, lines_.open);
    show(lock_, lines_.lock);
    show(node_, lines_.node);
    show(balance_, lines_.balance);
  }

 private:
  GtkWidget* addItem(GtkMenuShell* shell, const MenuLine& line, GCallback onActivate) {
    GtkWidget* item = gtk_menu_item_new_with_label(line.title.c_str());
    gtk_widget_set_sensitive(item, line.enabled);
    if (onActivate != nullptr) g_signal_connect(item, "activate", onActivate, this);
    gtk_menu_shell_append(shell, item);
    return item;
  }

  static void show(GtkWidget* item, const MenuLine& line) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), line.title.c_str());
    gtk_widget_set_sensitive(item, line.enabled);
  }

  void noWatcher() {
    if (toldNoHost_) return;
    toldNoHost_ = true;
    std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), status_text::kNoTrayHost.c_str());
    std::fflush(stderr);
  }

  const StatusMenuLines& lines_;
  StatusCommands commands_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  // Owned by the menu.
  GtkWidget* open_ = nullptr;
  GtkWidget* lock_ = nullptr;
  GtkWidget* node_ = nullptr;
  GtkWidget* balance_ = nullptr;
  guint watch_ = 0;
  bool toldNoHost_ = false;
};

}  // namespace

std::unique_ptr<StatusItem> makeTrayItem(const StatusMenuLines& lines, StatusCommands commands,
                                         const std::filesystem::path& bundleRoot) {
  return std::make_unique<TrayItem>(lines, std::move(commands), bundleRoot);
}

}  // namespace tarsel
