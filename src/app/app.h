// App: the host's one controller. It owns each subsystem, wires their callbacks together
// on the application's startup, activate and shutdown, and is the only place that sees
// them all. Data flows one way: engine output -> App -> page and tray.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/main_menu.h"
#include "app/options.h"
#include "common/glib_ptr.h"
#include "common/signal_connection.h"
#include "common/source_holder.h"

namespace tarsel {

struct EngineEndpoint;
class EngineSupervisor;
class FingerprintUnlock;
class MainWindow;
class SessionLockWatcher;
class Snapshot;
class StatusController;

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Entry (app/main.cpp): the options, then the event loop until the application ends.
  void scanArguments(std::span<const std::string_view> args);
  int run(const char* programName);

 private:
  static void onStartup(GApplication*, gpointer self);
  static void onActivate(GApplication*, gpointer self);
  static void onShutdown(GApplication*, gpointer self);

  bool isSnapshotMode() const noexcept { return options_.snapshotPath.has_value(); }
  void startUp();
  void launch();
  bool launchSnapshot();
  void launchWithEngine();
  void showAbout();

  // Every finished load: the smoke report, and after the first one what start-up put off.
  void pageLoaded();

  // Engine events.
  void startupFailed(std::string_view message);
  void engineAnnounced(const EngineEndpoint& endpoint);
  void engineEndedUnasked();

  // A quit request from any source (menu, tray, signal): the engine stops first when one
  // runs, then the application quits; a snapshot run quits at once.
  void requestQuit();
  void quitNow();

  Options options_;
  GObjectPtr<GtkApplication> application_;
  // Its startup, activate and shutdown handlers: ended before it, as others may still hold it.
  std::vector<SignalConnection> applicationSignals_;
  MainMenuCommands menuCommands_;
  // Made on startup, ended on shutdown, in this order of declaration (ended in reverse).
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<FingerprintUnlock> fingerprint_;
  std::jthread fingerprintEnding_;  // the biometric queue's thread after shutdown, until run() joins it
  std::unique_ptr<StatusController> status_;
  std::unique_ptr<EngineSupervisor> engine_;
  // Locks on the desktop session's lock and before sleep (with an engine only), from the
  // first finished load on.
  std::unique_ptr<SessionLockWatcher> sessionLock_;
  std::unique_ptr<Snapshot> snapshot_;
  SourceHolder quitSignals_[3];
  bool launched_ = false;
  bool stopping_ = false;
};

}  // namespace tarsel
