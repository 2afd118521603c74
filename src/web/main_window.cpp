// The one window: the engine's page in a web view over a dark background, a drag strip
// along the top and a one-line placeholder at the bottom.
#include <string>

#include "app/app.h"
#include "desktop/desktop_look.h"
#include "engine/bundle.h"
#include "web/geometry.h"
#include "web/navigation.h"

namespace tarsel {

namespace {

constexpr std::string_view kUserAgent = "VidudoVurade/0.0.1 (Macintosh)";

constexpr const char* kStyle =
    "#tarsel-window { background-color: rgb(12, 12, 14); }\n"
    "#tarsel-placeholder { font-family: monospace; font-size: 13pt; font-weight: 500;"
    " color: rgb(154, 154, 158); background: none; }\n";

App* appOf(gpointer data) { return static_cast<App*>(data); }

void installStyle() {
  auto provider = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

gboolean placeOverlay(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* where, gpointer data) {
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(overlay), &area);
  if (child == appOf(data)->placeholder) {
    *where = placeholderRect(area.width, area.height);
  } else {
    *where = dragStripRect(area.width, area.height);
  }
  return TRUE;
}

gboolean onStripPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(appOf(data)->window), static_cast<gint>(event->button),
                             static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing only hides: the engine, the page and the tray carry on.
  return appOf(data)->windowShouldClose() ? FALSE : TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) appOf(data)->writeSmokeReport();
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
  // A failed load leaves the view as it was: no error page, no retry.
  return TRUE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || staysInView(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    // Other hosts belong in the user's browser; what it makes of the URL is its business.
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // window.open never opens a second window.
  return nullptr;
}

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  const auto kind = webkit_script_dialog_get_dialog_type(dialog);
  if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  App* app = appOf(data);
  GtkWidget* panel = gtk_message_dialog_new(GTK_WINDOW(app->window), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                            GTK_BUTTONS_NONE, "%s", kProductName.data());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(panel), "%s",
                                           webkit_script_dialog_get_message(dialog));
  if (kind == WEBKIT_SCRIPT_DIALOG_ALERT) {
    gtk_dialog_add_button(GTK_DIALOG(panel), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(panel), GTK_RESPONSE_OK);
  } else {
    // The page's wording does not change the buttons; Escape answers Cancel.
    gtk_dialog_add_button(GTK_DIALOG(panel), "Quit", GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(panel), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
  }
  gtk_window_set_title(GTK_WINDOW(panel), kProductName.data());
  const int response = gtk_dialog_run(GTK_DIALOG(panel));
  if (kind == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_ACCEPT);
  }
  gtk_widget_destroy(panel);
  return TRUE;
}

}  // namespace

void App::buildWindow() {
  installStyle();
  const PixelSize size = contentSizeFor(isSnapshotMode(), snapshotSize);

  GtkApplication* application = GTK_APPLICATION(g_application_get_default());
  applyDesktopLook(bundleRoot());
  window = gtk_application_window_new(application);
  // Snapshot runs are accessory: no menu bar of their own.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  gtk_widget_set_name(window, "tarsel-window");
  gtk_window_set_title(GTK_WINDOW(window), kProductName.data());
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  const PixelSize minimum = minimumSizeFor(size);
  GdkGeometry hints{};
  hints.min_width = minimum.width;
  hints.min_height = minimum.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), this);
  installWindowActions();

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(placeOverlay), this);

  installPageBridge();
  web = WEBKIT_WEB_VIEW(webkit_web_view_new());
  connectPageBridge();
  WebKitSettings* settings = webkit_web_view_get_settings(web);
  webkit_settings_set_user_agent(settings, kUserAgent.data());
  if (std::string_view(webkit_settings_get_user_agent(settings)) != kUserAgent) {
    g_warning("the web view refused the user agent %s", kUserAgent.data());
  }
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(web, &clear);
  g_signal_connect(web, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(web, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(web, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(web, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(web, "load-failed", G_CALLBACK(onLoadFailed), this);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(web));

  GtkWidget* strip = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
  gtk_widget_set_name(strip, "tarsel-drag-strip");
  g_signal_connect(strip, "button-press-event", G_CALLBACK(onStripPress), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), strip);

  placeholder = gtk_label_new("Starting the engine");
  gtk_widget_set_name(placeholder, "tarsel-placeholder");
  gtk_label_set_justify(GTK_LABEL(placeholder), GTK_JUSTIFY_CENTER);
  gtk_label_set_xalign(GTK_LABEL(placeholder), 0.5F);
  gtk_label_set_selectable(GTK_LABEL(placeholder), FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), placeholder);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), placeholder, TRUE);

  gtk_widget_show_all(overlay);
  if (!isSnapshotMode()) {
    showMenubarAroundContent(window, minimum.width, minimum.height);
  }
  gtk_widget_set_visible(placeholder, !isSnapshotMode());
}

void App::loadPage(const std::string& uri) {
  webkit_web_view_load_uri(web, uri.c_str());
}

void App::showAlert(std::string_view message) {
  // Modal over the window even while it is still hidden (a start-up failure).
  GtkWidget* alert = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK,
                                            "%s", kProductName.data());
  const std::string text(message);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(alert), kProductName.data());
  if (!gtk_widget_get_visible(window)) gtk_window_set_position(GTK_WINDOW(alert), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(alert));
  gtk_widget_destroy(alert);
}

}  // namespace tarsel
