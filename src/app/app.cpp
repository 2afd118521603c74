#include "app/app.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "biometric/flows.h"
#include "biometric/prompt.h"
#include "common/url.h"
#include "desktop/session_lock.h"
#include "status/status_item.h"

namespace tarsel {

App::App() : bio(std::string(kProductName), "Use password", "Turn on Touch ID for your wallet") {}

App::~App() {
  // The flows first: a job on their queue may still look at the window.
  flows.reset();
  for (guint& source : signalSources_) {
    if (source != 0) g_source_remove(source);
  }
  if (stateTimer != 0) g_source_remove(stateTimer);
  if (window != nullptr) gtk_widget_destroy(window);
}

void App::scanArguments(std::span<const std::string_view> args) {
  Options scanned{snapshotPath, snapshotURL, snapshotSize};
  tarsel::scanArguments(args, scanned);
  snapshotPath = std::move(scanned.snapshotPath);
  snapshotURL = std::move(scanned.snapshotURL);
  snapshotSize = scanned.snapshotSize;
  service_ = scanned.service;
}

int App::run(const char* programName) {
  // Snapshot runs never talk to (or become) the running instance.
  auto flags = isSnapshotMode() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  // D-Bus activation (the desktop entry is DBusActivatable): the desktop's Activate call
  // arrives as the first activate.
  if (service_ && !isSnapshotMode()) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_IS_SERVICE);
  application_ = adopt(gtk_application_new(kApplicationId.data(), flags));
  g_signal_connect(application_.get(), "activate", G_CALLBACK(onActivate), this);
  // SIGTERM, SIGINT and SIGHUP are quit requests like the menu's.
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < std::size(signals); ++i) {
    signalSources_[i] = g_unix_signal_add(signals[i], onQuitSignal, this);
  }
  // Options were scanned already; GApplication would refuse the ones it does not know.
  char* argv[] = {const_cast<char*>(programName), nullptr};
  const int rc = g_application_run(G_APPLICATION(application_.get()), 1, argv);
  std::fflush(stdout);
  return rc;
}

void App::onActivate(GtkApplication*, gpointer self) {
  auto* app = static_cast<App*>(self);
  // The first activate is this process's own start; every later one is a reopen.
  if (!app->launched_) {
    app->launched_ = true;
    app->applicationDidFinishLaunching();
  } else {
    app->applicationShouldHandleReopen();
  }
}

gboolean App::onQuitSignal(gpointer self) {
  static_cast<App*>(self)->requestQuit();
  return G_SOURCE_CONTINUE;
}

void App::applicationDidFinishLaunching() {
  // Hidden windows keep the process; only a quit ends it.
  g_application_hold(G_APPLICATION(application_.get()));
  buildMainMenu();
  buildWindow();
  // Before any configure: the flows send the availability report after each one.
  BiometricFlows::Options biometricOptions;
  biometricOptions.presenter = gtkPromptPresenter([this] { return visibleWindow(window); });
  flows = std::make_unique<BiometricFlows>(bio, std::move(biometricOptions));
  if (isSnapshotMode()) {
    // Accessory: no taskbar or pager entry.
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  }

  GUriPtr parsed;
  if (snapshotPath && snapshotURL) {
    parsed = parseURL(*snapshotURL);
  }
  if (!parsed) {
    // A locked session or a machine going to sleep locks the wallet, as the tray's Lock does.
    sessionLock = std::make_unique<SessionLockWatcher>([this] { requestLock(); });
    buildStatusItem();
    startEngine();
    showWindow();
    return;
  }

  url = *snapshotURL;
  const int port = g_uri_get_port(parsed.get());
  enginePort = port >= 0 ? std::to_string(port) : std::string();
  if (const char* line = g_getenv("TARSEL_HOST_LINE")) {
    if (auto host = parseHostPayload(line)) {
      bio.configure(removeAll(*snapshotURL, kHostQuery), host->token, host->file);
    }
  }
  showWindow();
  loadPage(*url);
  g_timeout_add_once(3500, [](gpointer self) {
    auto* app = static_cast<App*>(self);
    app->captureSnapshot(*app->snapshotPath);
  }, this);
}

void App::showWindow() {
  if (window == nullptr) return;
  gtk_widget_show(window);
  gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
}

void App::applicationShouldHandleReopen() { showWindow(); }

bool App::windowShouldClose() {
  gtk_widget_hide(window);
  return false;
}

void App::requestQuit() {
  if (terminatePending_) return;
  // A fingerprint prompt that is up ends as cancelled by the application.
  if (flows) flows->cancelPrompts();
  if (applicationShouldTerminate() == TerminateReply::Now) {
    quitNow();
  } else {
    terminatePending_ = true;
  }
}

void App::replyToApplicationShouldTerminate(bool terminate) {
  if (!terminatePending_) return;
  terminatePending_ = false;
  if (terminate) quitNow();
}

void App::quitNow() {
  // A modal alert runs a loop of its own; answer it, or the quit would wait for the user.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_window_get_modal(GTK_WINDOW(item->data))) {
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_DELETE_EVENT);
    }
  }
  g_list_free(toplevels);
  g_application_quit(G_APPLICATION(application_.get()));
}

}  // namespace tarsel
