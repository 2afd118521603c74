// The one window: the engine's page in a web view over a dark background, a drag strip
// along the top, a one-line placeholder at the bottom, and the panels the page or the
// host raise over it. It knows the page only as a URL and reports through callbacks.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/number.h"
#include "common/signal_connection.h"
#include "web/panels.h"

namespace tarsel {

struct WindowEvents {
  // A page finished loading.
  std::function<void()> pageLoaded;
  // The window lost the focus or was hidden: the user may look elsewhere now.
  std::function<void()> lookedAway;
};

class MainWindow {
 public:
  // `snapshotMode` takes `requested` as the content size; interactive windows use the
  // default size. The window is made hidden.
  MainWindow(GtkApplication* application, bool snapshotMode, Size requested, WindowEvents events);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  // Open panels end unanswered (a confirm as cancelled), then the window goes.
  ~MainWindow();

  GtkWidget* widget() const noexcept { return window_; }
  WebKitWebView* view() const noexcept { return web_; }

  void present();
  void hide();
  // Accessory windows (snapshot mode): no taskbar or pager entry.
  void makeAccessory();
  // Starts the view's web process before there is a page to load, so that the first
  // load() finds it running or on its way.
  void startWebProcess();
  void load(const std::string& uri);
  // Runs a script in the page and forgets its result.
  void runScript(std::string_view script);
  // The page's status pill says the host is stopping.
  void showStopping();

  void showPlaceholder(std::string_view text);
  void hidePlaceholder();

  // A message over the window (modal even while it is still hidden); `answered` runs
  // when the user dismisses it, not when the window goes.
  void showAlert(std::string_view message, std::function<void()> answered = {});

 private:
  void build(bool snapshotMode, Size requested);
  void installActions();
  static gboolean placeOverlay(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* where, gpointer self);
  static gboolean onStripPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void onActiveChanged(GObject*, GParamSpec*, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState*, gpointer self);
  void noteFocus();
  static void onHidden(GtkWidget*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);

  WindowEvents events_;
  GtkWidget* window_ = nullptr;  // ours: destroyed with this object
  WebKitWebView* web_ = nullptr;
  std::vector<SignalConnection> signals_;  // every handler with this as data; let go of before the window is destroyed
  GtkWidget* placeholder_ = nullptr;
  Panels panels_;
  // Focused as far as we know: the keyboard's focus (X11) or the compositor's activated
  // state (Wayland, also without a keyboard).
  bool focused_ = false;
};

}  // namespace tarsel
