/*
 * Builds the single application window and reports on it. build layers the web view, an input-only
 * drag strip and a placeholder label in a GtkOverlay, with sizes from the geometry helpers, and
 * placeOverlay positions both overlays on each allocation. Every signal handler gets this object
 * as its data, and the static callbacks cast it back to report page loads and looking away through
 * WindowEvents. Navigations that do not stay in the view go to the desktop's default handler
 * instead. The destructor closes the panels, then disconnects every handler before destroying the
 * widget.
 */
#include "web/main_window.h"

#include <gdk/gdkx.h>

#include <string>
#include <utility>

#include "common/glib_ptr.h"
#include "common/product.h"
#include "web/geometry.h"
#include "web/navigation.h"
#include "common/page_script.h"
#include "web/web_texts.h"
#include "web/window_look.h"

namespace tarsel {

namespace {

using web_text::kUserAgent;
constexpr const char* kStyleResource = "/org/tarsel/Wallet/window.css";
// Wire name of the message that starts the web process (see startWebProcess).
constexpr const char* kStartMessage = "start";

// The provider goes on the default screen, so its rules reach every window on that screen, not
// only this one.
void installStyle() {
  auto provider = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_resource(provider.get(), kStyleResource);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// TRUE marks the failure as handled, which keeps WebKit's own error handling from running.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
  // A failed load leaves the view as it was: no error page, no retry.
  return TRUE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions and any other type return FALSE and keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // A request without a URI is let through rather than guessed at; a used new-window decision
  // still ends at onCreate, which opens nothing.
  if (uri == nullptr || staysInView(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    // Other hosts belong in the user's browser; what it makes of the URL is its business.
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Returning null tells WebKit that no new view was created.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // window.open never opens a second window.
  return nullptr;
}

}  // namespace

MainWindow::MainWindow(GtkApplication* application, bool snapshotMode, Size requested, WindowEvents events)
    : events_(std::move(events)) {
  window_ = gtk_application_window_new(application);
  build(snapshotMode, requested);
}

// Panels close while the window still exists as their parent.
MainWindow::~MainWindow() {
  panels_.closeAll();
  // Destroying hides the window and drops its focus: nothing of that reaches a half-gone owner.
  signals_.clear();
  // Destroying emits hide and focus changes; with the handlers already disconnected, lookedAway is
  // not called from here.
  gtk_widget_destroy(window_);
}

void MainWindow::build(bool snapshotMode, Size requested) {
  installStyle();
  const PixelSize size = contentSizeFor(snapshotMode, requested);
  // Snapshot runs are accessory: no menubar of their own. Others show it once built below.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
  gtk_widget_set_name(window_, "tarsel-window");
  gtk_window_set_title(GTK_WINDOW(window_), std::string(kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
  // For a 640x480 snapshot the minimum is also 640x480, so the hint never grows the window to
  // 900x620.
  const PixelSize minimum = minimumSizeFor(size);
  GdkGeometry hints{};
  hints.min_width = minimum.width;
  hints.min_height = minimum.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  signals_.push_back(connectSignal(window_, "delete-event", G_CALLBACK(onDeleteEvent), this));
  signals_.push_back(connectSignal(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this));
  signals_.push_back(connectSignal(window_, "window-state-event", G_CALLBACK(onWindowState), this));
  signals_.push_back(connectSignal(window_, "hide", G_CALLBACK(onHidden), this));
  installActions();

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  // This handler replaces the overlay's default placement for both the strip and the placeholder.
  signals_.push_back(connectSignal(overlay, "get-child-position", G_CALLBACK(placeOverlay), this));

  web_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(web_);
  webkit_settings_set_user_agent(settings, kUserAgent.data());
  // The setting is read back and compared; a mismatch is only logged and the view carries on.
  if (std::string_view(webkit_settings_get_user_agent(settings)) != kUserAgent) {
    g_warning("the web view refused the user agent %s", kUserAgent.data());
  }
  const GdkRGBA clear{0, 0, 0, 0};
  // A transparent view lets the window's own background show wherever the page has not painted.
  webkit_web_view_set_background_color(web_, &clear);
  signals_.push_back(connectSignal(web_, "decide-policy", G_CALLBACK(onDecidePolicy), this));
  signals_.push_back(connectSignal(web_, "create", G_CALLBACK(onCreate), this));
  signals_.push_back(connectSignal(web_, "script-dialog", G_CALLBACK(onScriptDialog), this));
  signals_.push_back(connectSignal(web_, "load-changed", G_CALLBACK(onLoadChanged), this));
  signals_.push_back(connectSignal(web_, "load-failed", G_CALLBACK(onLoadFailed), this));
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(web_));

  GtkWidget* strip = gtk_event_box_new();
  // Without a visible window of its own, the strip takes presses without painting over the page.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
  gtk_widget_set_name(strip, "tarsel-drag-strip");
  signals_.push_back(connectSignal(strip, "button-press-event", G_CALLBACK(onStripPress), this));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), strip);

  placeholder_ = gtk_label_new(std::string(web_text::kStarting).c_str());
  gtk_widget_set_name(placeholder_, "tarsel-placeholder");
  gtk_label_set_justify(GTK_LABEL(placeholder_), GTK_JUSTIFY_CENTER);
  gtk_label_set_xalign(GTK_LABEL(placeholder_), 0.5F);
  gtk_label_set_selectable(GTK_LABEL(placeholder_), FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), placeholder_);
  // Pass-through lets clicks on the placeholder's area reach the web view underneath.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), placeholder_, TRUE);

  gtk_widget_show_all(overlay);
  if (!snapshotMode) showMenubarAroundContent(window_, minimum.width, minimum.height);
  // This comes after show_all, which would otherwise have shown the placeholder in snapshot mode
  // too.
  gtk_widget_set_visible(placeholder_, !snapshotMode);
}

void MainWindow::installActions() {
  // Clipboard commands go to the page, like a first responder would route them.
  static constexpr std::pair<std::string_view, const char*> kEditing[] = {
      {"cut", WEBKIT_EDITING_COMMAND_CUT},
      {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE},
      {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  // The lambda captures nothing, so it converts to the plain function pointer that GActionEntry
  // needs.
  const auto editing = [](GSimpleAction* action, GVariant*, gpointer data) {
    const std::string_view name = g_action_get_name(G_ACTION(action));
    auto* self = static_cast<MainWindow*>(data);
    for (const auto& [actionName, command] : kEditing) {
      // A name without a matching command, or a view not yet made, does nothing.
      if (actionName == name && self->web_ != nullptr) webkit_web_view_execute_editing_command(self->web_, command);
    }
  };
  const GActionEntry entries[] = {
      {"cut", editing, nullptr, nullptr, nullptr, {}},
      {"copy", editing, nullptr, nullptr, nullptr, {}},
      {"paste", editing, nullptr, nullptr, nullptr, {}},
      {"select-all", editing, nullptr, nullptr, nullptr, {}},
      {"minimize",
       [](GSimpleAction*, GVariant*, gpointer data) {
         gtk_window_iconify(GTK_WINDOW(static_cast<MainWindow*>(data)->window_));
       },
       nullptr, nullptr, nullptr, {}},
      {"close",
       [](GSimpleAction*, GVariant*, gpointer data) {
         gtk_window_close(GTK_WINDOW(static_cast<MainWindow*>(data)->window_));
       },
       nullptr, nullptr, nullptr, {}},
  };
  // This object is the user data of every entry, which the lambdas cast back.
  g_action_map_add_action_entries(G_ACTION_MAP(window_), entries, G_N_ELEMENTS(entries), this);
}

// Positions come from the overlay's allocation; any child other than the placeholder is treated as
// the strip. At 1120x780 the strip is {0,0,820,60} and the placeholder {0,742,1120,20}.
gboolean MainWindow::placeOverlay(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* where, gpointer self) {
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(overlay), &area);
  if (child == static_cast<MainWindow*>(self)->placeholder_) {
    *where = placeholderRect(area.width, area.height);
  } else {
    *where = dragStripRect(area.width, area.height);
  }
  // TRUE tells the overlay that the position was set here.
  return TRUE;
}

gboolean MainWindow::onStripPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  // Double and triple clicks arrive as other event types and fall through, as do other buttons.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(static_cast<MainWindow*>(self)->window_), static_cast<gint>(event->button),
                             static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

gboolean MainWindow::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing only hides: the engine, the page and the tray carry on.
  static_cast<MainWindow*>(self)->hide();
  // TRUE stops the default handler, which would destroy the window.
  return TRUE;
}

void MainWindow::onActiveChanged(GObject*, GParamSpec*, gpointer self) { static_cast<MainWindow*>(self)->noteFocus(); }

gboolean MainWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // FALSE lets other handlers see the same state event.
  if ((event->changed_mask & GDK_WINDOW_STATE_FOCUSED) != 0) static_cast<MainWindow*>(self)->noteFocus();
  return FALSE;
}

void MainWindow::noteFocus() {
  // X11 window managers that do not tell the focused state leave GDK's flag always on.
  GdkWindow* surface = gtk_widget_get_window(window_);
  // On X11 only gtk_window_is_active counts; elsewhere the surface's focused flag counts as well.
  const bool stateTells = surface != nullptr && !GDK_IS_X11_WINDOW(surface);
  const bool focused = gtk_window_is_active(GTK_WINDOW(window_)) ||
                       (stateTells && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FOCUSED) != 0);
  // lookedAway fires only on a change from focused to unfocused, not on each unfocused update.
  if (focused_ && !focused && events_.lookedAway) events_.lookedAway();
  focused_ = focused;
}

void MainWindow::onHidden(GtkWidget*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Each hide reports, whatever the last known focus was.
  if (window->events_.lookedAway) window->events_.lookedAway();
}

void MainWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Only WEBKIT_LOAD_FINISHED reports; the earlier load stages are ignored.
  if (event == WEBKIT_LOAD_FINISHED && window->events_.pageLoaded) window->events_.pageLoaded();
}

gboolean MainWindow::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // FALSE lets WebKit fall back to its own handling of the dialog.
  return window->panels_.showScriptDialog(GTK_WINDOW(window->window_), dialog) ? TRUE : FALSE;
}

void MainWindow::present() {
  gtk_widget_show(window_);
  // Shown first, since presenting alone does not make a hidden widget visible.
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
}

void MainWindow::hide() { gtk_widget_hide(window_); }

void MainWindow::makeAccessory() {
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
}

void MainWindow::startWebProcess() {
  // A message for the page needs the web process, so WebKit starts it now rather than on
  // the first load. Unlike a blank page it leaves nothing behind: no load, no history
  // entry. Nobody in the page answers the message.
  webkit_web_view_send_message_to_page(web_, webkit_user_message_new(kStartMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

void MainWindow::load(const std::string& uri) { webkit_web_view_load_uri(web_, uri.c_str()); }

void MainWindow::runScript(std::string_view script) { runScriptInPage(web_, script); }

void MainWindow::showStopping() { runScript(web_text::kPillStopping); }

void MainWindow::showPlaceholder(std::string_view text) {
  // Copied into a std::string because a string_view need not end in a NUL.
  gtk_label_set_text(GTK_LABEL(placeholder_), std::string(text).c_str());
  gtk_widget_show(placeholder_);
}

void MainWindow::hidePlaceholder() { gtk_widget_hide(placeholder_); }

void MainWindow::showAlert(std::string_view message, std::function<void()> answered) {
  panels_.showAlert(GTK_WINDOW(window_), message, std::move(answered));
}

}  // namespace tarsel
