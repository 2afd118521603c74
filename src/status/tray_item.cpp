#include "status/tray_item.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/app.h"
#include "desktop/tray_fallback.h"
#include "status/status_icon.h"

namespace tarsel {

namespace {

constexpr const char* kIndicatorId = "tarsel-wallet";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kFallbackIconName = "dialog-password";
constexpr const char* kQuitTitle = "Quit Tarsel Wallet";
constexpr int kIconPixels = 44;  // 22-pixel panels at twice the density; panels scale it

// A folder only this user can read, for the icon file the panel loads by path.
std::filesystem::path makePrivateFolder() {
  std::string pattern = (std::filesystem::path(g_get_user_runtime_dir()) / "tarsel-wallet-XXXXXX").string();
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) return {};
  return pattern;
}

class TrayItem final : public StatusItem {
 public:
  explicit TrayItem(App& app) : app_(app) {
    folder_ = makePrivateFolder();
    std::string icon = kFallbackIconName;
    if (!folder_.empty()) {
      const auto path = folder_ / "status-icon.png";
      if (writeStatusIconPng(path, kIconPixels)) icon = path.string();
    }

    indicator_ = adopt(newDisplayAwareIndicator(kIndicatorId, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_title(indicator_.get(), std::string(kProductName).c_str());
    // The icon stands alone until a state or a quit gives it a text.
    app_indicator_set_label(indicator_.get(), "", "");

    menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));  // ours until the end
    GtkMenuShell* shell = GTK_MENU_SHELL(menu_.get());
    open_ = addItem(shell, app_.menuOpen, G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
      auto* item = static_cast<TrayItem*>(self);
      if (item->app_.menuOpen.enabled) item->app_.showWindow();
    }));
    pause_ = addItem(shell, app_.menuPause, G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
      // dbusmenu delivers clicks to disabled items as well: "Locked" must do nothing.
      auto* item = static_cast<TrayItem*>(self);
      if (item->app_.menuPause.enabled) item->app_.lockWallet();
    }));
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    // Information lines: no handler, so a click on them cannot do anything.
    node_ = addItem(shell, app_.menuNode, nullptr);
    blocks_ = addItem(shell, app_.menuBlocks, nullptr);
    gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    addItem(shell, MenuLine{kQuitTitle, true}, G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
      static_cast<TrayItem*>(self)->app_.requestQuit();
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
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  void setTitle(std::string_view title) override {
    const std::string text(title);
    app_indicator_set_label(indicator_.get(), text.c_str(), "");
  }

  void refresh() override {
    show(open_, app_.menuOpen);
    show(pause_, app_.menuPause);
    show(node_, app_.menuNode);
    show(blocks_, app_.menuBlocks);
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
    std::fputs("tarsel-wallet: no tray host on this desktop; the status item is not shown\n", stderr);
    std::fflush(stderr);
  }

  App& app_;
  std::filesystem::path folder_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  // Owned by the menu.
  GtkWidget* open_ = nullptr;
  GtkWidget* pause_ = nullptr;
  GtkWidget* node_ = nullptr;
  GtkWidget* blocks_ = nullptr;
  guint watch_ = 0;
  bool toldNoHost_ = false;
};

}  // namespace

std::unique_ptr<StatusItem> makeTrayItem(App& app) { return std::make_unique<TrayItem>(app); }

}  // namespace tarsel
