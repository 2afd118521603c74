#include "biometric/bridge/page_bridge_host.h"

#include <optional>
#include <utility>

#include "biometric/bridge/bridge_ops.h"
#include "biometric/bridge/page_bridge.h"
#include "biometric/flows/biometric.h"
#include "common/main_thread.h"
#include "common/page_script.h"

namespace tarsel {

namespace {

void onInitializeWebExtensions(WebKitWebContext* context, gpointer folder) {
  webkit_web_context_set_web_extensions_directory(context, static_cast<const char*>(folder));
}

}  // namespace

void PageBridgeHost::loadExtensionsFrom(const std::filesystem::path& folder) {
  // The folder's text lives as long as the context: the default context lives for the run.
  g_signal_connect_data(webkit_web_context_get_default(), "initialize-web-extensions",
                        G_CALLBACK(onInitializeWebExtensions), g_strdup(folder.c_str()),
                        [](gpointer text, GClosure*) { g_free(text); }, G_CONNECT_DEFAULT);
}

PageBridgeHost::PageBridgeHost(WebKitWebView* view, Biometric& bio, BiometricFlows& flows)
    : view_(view), bio_(bio), flows_(flows), cancellable_(adopt(g_cancellable_new())) {
  message_ = connectSignal(view_, "user-message-received", G_CALLBACK(onUserMessage), this);
}

PageBridgeHost::~PageBridgeHost() {
  g_cancellable_cancel(cancellable_.get());
  message_.disconnect();
}

gboolean PageBridgeHost::onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  const auto forwarded = forwardedMessage(webkit_user_message_get_parameters(message));
  if (!forwarded) return FALSE;
  static_cast<PageBridgeHost*>(self)->receive(webkit_user_message_get_name(message), forwarded->body,
                                              forwarded->origin);
  // The page is answered through its callback, never through this message.
  return FALSE;
}

void PageBridgeHost::receive(std::string_view name, std::string_view body, std::string_view origin) {
  auto request = acceptBridgeMessage(name, body, origin, enginePort_);
  if (!request) return;
  // One job on the queue per request, answered exactly once on the main thread, where a
  // cancelled bridge (the host is quitting) drops the answer. The job sees only what
  // outlives the queue's jobs; `this` is touched on the main thread.
  auto cancellable = std::make_shared<GObjectPtr<GCancellable>>(retain(cancellable_.get()));
  runBridgeRequest(
      bio_.queue(),
      [&bio = bio_, &flows = flows_, body = std::move(request->body)] { return answerBridgeRequest(bio, flows, body); },
      [this, id = request->id, cancellable](const nlohmann::json& reply) {
        if (!g_cancellable_is_cancelled(cancellable->get())) deliver(id, reply);
      });
}

void PageBridgeHost::deliver(std::int64_t id, const nlohmann::json& reply) {
  const auto script = replyScript(id, reply);
  if (!script) return;
  runScriptInPage(view_, *script);
}

}  // namespace tarsel
