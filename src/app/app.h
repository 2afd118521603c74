// App: the one controller of the host. It holds every piece of host state in plain
// fields, all touched on the main thread only; each subsystem defines its own share of
// the methods in its own folder.
#pragma once

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/options.h"
#include "biometric/biometric.h"
#include "common/glib_ptr.h"
#include "engine/announcements.h"
#include "status/status_menu.h"

namespace tarsel {

class StatusItem;      // tray adapter, src/status
class BiometricFlows;  // fingerprint flows, src/biometric
class SessionLockWatcher;  // logind session lock and sleep, src/desktop

inline constexpr std::string_view kProductName = "Tarsel Wallet";
inline constexpr std::string_view kApplicationId = "org.tarsel.Wallet";

enum class TerminateReply { Now, Later };

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Entry (app/main.cpp): the options, then the event loop until the application ends.
  void scanArguments(std::span<const std::string_view> args);
  int run(const char* programName);

  // --- Application shell (src/app) ---
  void applicationDidFinishLaunching();
  void buildMainMenu();
  void installWindowActions();
  void showWindow();
  void applicationShouldHandleReopen();
  bool windowShouldClose();
  // A quit request from any source: menu, tray, signal.
  void requestQuit();
  void replyToApplicationShouldTerminate(bool terminate);
  void quitNow();

  // --- Engine supervision (src/engine) ---
  void startEngine();
  void showStartupError(std::string_view message);
  void handleEngineOutput(std::span<const std::byte> chunk);
  void startStatePolling(std::string_view announced);
  void engineDidExit();
  TerminateReply applicationShouldTerminate();
  void finishQuit();
  void setStatusTitle(std::string_view title);

  // --- Web interface host (src/web) ---
  void buildWindow();
  void loadPage(const std::string& uri);
  void showAlert(std::string_view message);

  // --- Status menu (src/status) ---
  void buildStatusItem();
  void pollState();
  void applyState(const nlohmann::json& state);
  void lockWallet();
  void requestLock();
  // HTTP sessions of the poll (5 s time-out) and the lock command (60 s), made on first use.
  GObjectPtr<SoupSession> pollSession;
  GObjectPtr<SoupSession> lockSession;

  // --- Page bridge (src/biometric) ---
  using ReplyCompletion = std::function<void(const nlohmann::json&)>;
  void installPageBridge();
  void connectPageBridge();
  void handleScriptMessage(std::string_view name, std::string_view body, std::string_view origin);
  void deliverReply(const nlohmann::json& reply, std::int64_t id);

  // --- Snapshot and smoke modes (src/modes) ---
  void captureSnapshot(const std::string& path);
  void takeSnapshot(const std::string& path);
  void writeSmokeReport();

  // Read access for the adapters.
  bool isSnapshotMode() const noexcept { return snapshotPath.has_value(); }
  Biometric& biometric() noexcept { return bio; }

  // Fields, in the controller's declaration order.
  Biometric bio;
  std::string enginePort;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list for the whole run
  WebKitWebView* web = nullptr;
  GObjectPtr<GSubprocess> engine;
  GObjectPtr<GOutputStream> engineIn;
  std::unique_ptr<StatusItem> status;
  MenuLine menuOpen{"Open Tarsel Wallet", true};
  MenuLine menuPause{"Lock", true};
  MenuLine menuNode{"Node: looking", false};
  MenuLine menuBlocks{"Balance: locked", false};
  std::optional<std::string> url;
  bool exited = false;
  bool quitting = false;
  LineBuffer buffer;
  GtkWidget* placeholder = nullptr;
  std::optional<std::string> snapshotPath;
  std::optional<std::string> snapshotURL;
  Size snapshotSize;
  guint stateTimer = 0;
  std::string engineBase;
  // The enrol, unlock and confirm flows over bio; made at start-up, once the window exists.
  std::unique_ptr<BiometricFlows> flows;
  // Locks on the desktop session's lock and on sleep (interactive mode only).
  std::unique_ptr<SessionLockWatcher> sessionLock;

 private:
  static void onActivate(GtkApplication* application, gpointer self);
  static gboolean onQuitSignal(gpointer self);

  GObjectPtr<GtkApplication> application_;
  bool launched_ = false;
  bool terminatePending_ = false;
  bool service_ = false;
  GObjectPtr<GCancellable> engineCancel_;
  // Things that must end with the run: signal sources and the like.
  guint signalSources_[3] = {0, 0, 0};
};

}  // namespace tarsel
