// FingerprintUnlock: the biometric subsystem as the host's controller sees it. It makes and
// owns the queue with its engine settings, the flows with their GTK prompt, and the bridge
// that answers the page; the controller points it at the engine, tells it what the state
// poll saw, and ends it.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

typedef struct _WebKitWebView WebKitWebView;

namespace tarsel {

class Biometric;
class BiometricFlows;
class PageBridgeHost;

class FingerprintUnlock {
 public:
  // Every web process loads the bridge's extension from `folder`; call before the first
  // web view.
  static void loadExtensionsFrom(const std::filesystem::path& folder);

  // Answers `view`'s page; the prompt sits over the window `mainWindow` gives when that is
  // visible. `view` outlives this object (or its end()).
  FingerprintUnlock(WebKitWebView* view, std::function<GtkWidget*()> mainWindow);
  FingerprintUnlock(const FingerprintUnlock&) = delete;
  FingerprintUnlock& operator=(const FingerprintUnlock&) = delete;
  // Waits for the queue's running job (see end() for an end that does not wait).
  ~FingerprintUnlock();

  // Ends `unlock` without waiting: the page is no longer answered, a prompt that is up
  // ends as cancelled, and the rest goes on the queue's thread once its running job is
  // over. Main thread. Returns the queue's thread: join it once the main loop is over, so
  // that it is gone before the process exits.
  [[nodiscard]] static std::jthread end(std::unique_ptr<FingerprintUnlock> unlock);

  // Only pages served from this port of 127.0.0.1 are answered; empty: none.
  void followEngine(std::string port);
  // Points every later flow at this engine, host token and sealed file (empty: none).
  void configure(std::string_view engineURL, std::string_view hostToken, std::string_view filePath);
  // The state poll saw the wallet unlocked: a fingerprint lockout ends.
  void noteWalletUnlocked();
  // The host quits: a prompt that is up ends as cancelled, later ones at once, and nothing
  // more goes to the engine.
  void quit();

 private:
  std::unique_ptr<Biometric> bio_;
  std::unique_ptr<BiometricFlows> flows_;
  std::unique_ptr<PageBridgeHost> bridge_;
};

}  // namespace tarsel
