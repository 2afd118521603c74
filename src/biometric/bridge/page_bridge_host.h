// The host's side of the page bridge: messages from the web-process extension are checked
// on the main thread, run one at a time on the biometric queue, reported to the engine,
// and answered by calling the page's window.__tarselBiometric.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/glib_ptr.h"
#include "common/signal_connection.h"

namespace tarsel {

class Biometric;
class BiometricFlows;

class PageBridgeHost {
 public:
  // Every web process loads the extension from `folder`; call before the first web view.
  static void loadExtensionsFrom(const std::filesystem::path& folder);

  // Listens to `view`'s messages; `bio` and `flows` outlive this object.
  PageBridgeHost(WebKitWebView* view, Biometric& bio, BiometricFlows& flows);
  PageBridgeHost(const PageBridgeHost&) = delete;
  PageBridgeHost& operator=(const PageBridgeHost&) = delete;
  // Stops listening; answers still on their way are dropped.
  ~PageBridgeHost();

  // Only pages served from this port of 127.0.0.1 are answered; empty: none.
  void setEnginePort(std::string port) { enginePort_ = std::move(port); }

  // One message as the extension sends it.
  void receive(std::string_view name, std::string_view body, std::string_view origin);

 private:
  static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  void deliver(std::int64_t id, const nlohmann::json& reply);

  WebKitWebView* view_;
  Biometric& bio_;
  BiometricFlows& flows_;
  std::string enginePort_;
  GObjectPtr<GCancellable> cancellable_;
  SignalConnection message_;
};

}  // namespace tarsel
