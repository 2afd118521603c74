#include "app/app.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "biometric/fingerprint_unlock.h"
#include "common/product.h"
#include "engine/bundle.h"
#include "engine/engine_supervisor.h"
#include "modes/snapshot.h"
#include "status/session_lock.h"
#include "status/status_controller.h"
#include "web/main_window.h"
#include "web/window_look.h"

namespace tarsel {

namespace {

// How long a snapshot lets the page settle before the probe and the delay.
constexpr guint kSnapshotSettleMs = 3500;

App& appOf(gpointer self) { return *static_cast<App*>(self); }

void printError(std::string_view message) {
  g_printerr("%s: %.*s\n", kProgramName.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace

App::App() = default;

// The subsystems end on shutdown; this is for a run that never got that far.
App::~App() = default;

void App::scanArguments(std::span<const std::string_view> args) { tarsel::scanArguments(args, options_); }

int App::run(const char* programName) {
  // Snapshot runs never talk to (or become) the running instance.
  auto flags = isSnapshotMode() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  // D-Bus activation (the desktop entry is DBusActivatable): the desktop's Activate call
  // arrives as the first activate.
  if (options_.service && !isSnapshotMode()) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_IS_SERVICE);
  application_ = adopt(gtk_application_new(kApplicationId.data(), flags));
  applicationSignals_.push_back(connectSignal(application_.get(), "startup", G_CALLBACK(onStartup), this));
  applicationSignals_.push_back(connectSignal(application_.get(), "activate", G_CALLBACK(onActivate), this));
  applicationSignals_.push_back(connectSignal(application_.get(), "shutdown", G_CALLBACK(onShutdown), this));
  // SIGTERM, SIGINT and SIGHUP are quit requests like the menu's.
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < std::size(signals); ++i) {
    quitSignals_[i].hold(g_unix_signal_add(signals[i], [](gpointer self) -> gboolean {
      appOf(self).requestQuit();
      return G_SOURCE_CONTINUE;
    }, this));
  }
  // Before GTK's start-up makes its settings and parses the theme.
  preferDarkThemeFromStart();
  // Options were scanned already; GApplication would refuse the ones it does not know.
  char* argv[] = {const_cast<char*>(programName), nullptr};
  const int rc = g_application_run(G_APPLICATION(application_.get()), 1, argv);
  for (auto& source : quitSignals_) source.cancel();
  // The biometric thread must be gone before exit handlers run: one still sealing then
  // would race the crypto library's own cleanup, and its thread state would never be freed.
  if (fingerprintEnding_.joinable()) fingerprintEnding_.join();
  std::fflush(stdout);
  return rc;
}

void App::onStartup(GApplication*, gpointer self) { appOf(self).startUp(); }

void App::onActivate(GApplication*, gpointer self) {
  App& app = appOf(self);
  // The first activate is this process's own start; every later one is a reopen.
  if (!app.launched_) {
    app.launched_ = true;
    app.launch();
  } else if (app.window_) {
    app.window_->present();
  }
}

void App::onShutdown(GApplication*, gpointer self) {
  App& app = appOf(self);
  // Reverse order of making: nothing is left that could call into what is gone.
  app.snapshot_.reset();
  app.sessionLock_.reset();
  app.engine_.reset();
  app.status_.reset();
  // A prompt that is up is let go here; the rest ends on the biometric queue's thread once
  // its running job (cancelled by now) is over. Nothing here waits for it; run() joins its
  // thread once the main loop is over.
  app.fingerprintEnding_ = FingerprintUnlock::end(std::move(app.fingerprint_));
  app.window_.reset();
}

void App::startUp() {
  // Hidden windows keep the process; only a quit ends it.
  g_application_hold(G_APPLICATION(application_.get()));
  menuCommands_ = MainMenuCommands{
      .about = [this] { showAbout(); },
      .hide = [this] { if (window_) window_->hide(); },
      .quit = [this] { requestQuit(); },
  };
  installMainMenu(application_.get(), menuCommands_);
  applyDesktopLook();

  // Before the first web view: every web process loads the bridge's extension.
  FingerprintUnlock::loadExtensionsFrom(bundleRoot() / "Contents" / "PlugIns");
  window_ = std::make_unique<MainWindow>(application_.get(), isSnapshotMode(), options_.snapshotSize,
                                         WindowEvents{
                                             .pageLoaded = [this] { pageLoaded(); },
                                             .lookedAway = [this] { if (status_) status_->refreshSoon(); },
                                         });
  // The web process takes longest to start: it does so while the rest of start-up runs
  // and the engine starts and announces its page.
  if (!isSnapshotMode()) window_->startWebProcess();
  // Before the window is first shown. The bundle's own icon folder when it is not
  // installed (the build tree).
  applyProgramIcon(bundleRoot() / "Contents" / "Resources" / "icons");
  fingerprint_ = std::make_unique<FingerprintUnlock>(window_->view(), [this] { return window_->widget(); });
}

void App::launch() {
  if (isSnapshotMode()) window_->makeAccessory();
  if (!launchSnapshot()) launchWithEngine();
}

bool App::launchSnapshot() {
  if (!options_.snapshotPath || !options_.snapshotURL) return false;
  const auto endpoint = endpointOfPage(*options_.snapshotURL);
  if (!endpoint) return false;
  fingerprint_->followEngine(endpoint->port);
  if (const char* line = g_getenv("TARSEL_HOST_LINE")) {
    if (auto host = parseHostPayload(line)) fingerprint_->configure(endpoint->engineURL, host->token, host->file);
  }
  window_->present();
  window_->load(endpoint->page);
  snapshot_ = std::make_unique<Snapshot>(window_->view(), *options_.snapshotPath, [this] { requestQuit(); });
  snapshot_->start(kSnapshotSettleMs);
  return true;
}

void App::launchWithEngine() {
  // The engine first: its start-up runs while the tray item registers and the window maps.
  engine_ = std::make_unique<EngineSupervisor>(EngineEvents{
      .failedToStart = [this](std::string_view message) { startupFailed(message); },
      .announced = [this](const EngineEndpoint& endpoint) { engineAnnounced(endpoint); },
      .hostAnnounced = [this](const EngineEndpoint& endpoint,
                              const HostAnnouncement& host) { fingerprint_->configure(endpoint.engineURL, host.token, host.file); },
      .endedUnasked = [this] { engineEndedUnasked(); },
      .stopped = [this] { quitNow(); },
  });
  const bool started = engine_->start();
  status_ = std::make_unique<StatusController>(G_APPLICATION(application_.get()),
                                               StatusEvents{
                                                   .openWindow = [this] { window_->present(); },
                                                   .walletUnlocked = [this] { fingerprint_->noteWalletUnlocked(); },
                                               },
                                               bundleRoot());
  // After a failure the window comes up once the alert is answered.
  if (started) window_->present();
}

void App::pageLoaded() {
  writeSmokeReport(window_->widget(), window_->view());
  // What the first page does not need waits for it: until then there is nothing to lock.
  if (engine_ && !sessionLock_ && !stopping_) {
    // A locked session or a machine going to sleep locks the wallet, as the tray's Lock does.
    sessionLock_ = std::make_unique<SessionLockWatcher>([this] { status_->lockWallet(); });
  }
}

void App::startupFailed(std::string_view message) {
  // Also for whoever started us from a terminal.
  printError(message);
  window_->showPlaceholder(message);
  window_->showAlert(message, [this] { window_->present(); });
}

void App::engineAnnounced(const EngineEndpoint& endpoint) {
  fingerprint_->followEngine(endpoint.port);
  window_->hidePlaceholder();
  window_->load(endpoint.page);
  status_->follow(endpoint.base);
}

void App::engineEndedUnasked() {
  // Say so and leave the page as it is; the poll goes on failing quietly.
  printError(kEngineStopped);
  window_->showPlaceholder(kEngineStopped);
  status_->showStopped();
}

void App::showAbout() {
  GtkWindow* parent = window_ ? GTK_WINDOW(window_->widget()) : nullptr;
  gtk_show_about_dialog(parent, "program-name", std::string(kProductName).c_str(), "logo-icon-name",
                        std::string(kIconName).c_str(), nullptr);
}

void App::requestQuit() {
  if (stopping_) return;
  // A fingerprint prompt that is up ends as cancelled by the application.
  if (fingerprint_) fingerprint_->quit();
  // A run started for a snapshot quits at once even when it fell back to an engine: that
  // engine was started to end with its parent and is left to do so.
  if (!isSnapshotMode() && engine_ && engine_->stop()) {
    stopping_ = true;
    status_->showStopping();
    window_->showStopping();
    return;
  }
  quitNow();
}

void App::quitNow() {
  stopping_ = true;
  g_application_quit(G_APPLICATION(application_.get()));
}

}  // namespace tarsel
