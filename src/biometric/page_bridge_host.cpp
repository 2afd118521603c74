// The host's side of the page bridge: messages from the web-process extension are checked
// on the main thread, run one at a time on the biometric queue, reported to the engine,
// and answered by calling the page's window.__tarselBiometric.
#include <memory>
#include <utility>

#include "app/app.h"
#include "biometric/flows.h"
#include "biometric/page_bridge.h"
#include "engine/bundle.h"

namespace tarsel {

namespace {

struct PendingReply {
  App::ReplyCompletion completion;
  nlohmann::json reply;
};

gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return FALSE;
  const char* body = nullptr;
  const char* origin = nullptr;
  g_variant_get(params, "(&s&s)", &body, &origin);
  static_cast<App*>(data)->handleScriptMessage(webkit_user_message_get_name(message), body, origin);
  // The page is answered through its callback, never through this message.
  return FALSE;
}

void performOp(BiometricFlows& flows, Biometric& bio, const std::string& op, const nlohmann::json& body,
               App::ReplyCompletion completion) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  nlohmann::json reply;
  if (op == "status") {
    reply = flows.status();
  } else if (op == "enrol") {
    reply = flows.enrol(text("token"));
  } else if (op == "unlock") {
    reply = flows.unlock();
  } else if (op == "confirm") {
    reply = flows.confirmChallenge(text("nonce").value_or(""));
  } else {
    reply = failureReply("bad_op", "unknown op " + op);
  }
  // The page's answer waits until the engine has taken the report (or it failed).
  if (op != "status") bio.callEngine("api/biometric/report", "POST", outcomeReport(op, reply));

  auto pending = std::make_unique<PendingReply>(PendingReply{std::move(completion), std::move(reply)});
  g_idle_add([](gpointer data) -> gboolean {
    std::unique_ptr<PendingReply> owned(static_cast<PendingReply*>(data));
    owned->completion(owned->reply);
    return G_SOURCE_REMOVE;
  }, pending.release());
}

// Runs the request as one job on the queue; the completion comes back on the main thread.
void handleMessage(BiometricFlows& flows, Biometric& bio, nlohmann::json body, App::ReplyCompletion completion) {
  std::string op = bridgeOp(body);
  bio.queue().post([&flows, &bio, op = std::move(op), body = std::move(body),
                    completion = std::move(completion)]() mutable {
    performOp(flows, bio, op, body, std::move(completion));
  });
}

void onInitializeWebExtensions(WebKitWebContext* context, gpointer) {
  const auto plugins = bundleRoot() / "Contents" / "PlugIns";
  webkit_web_context_set_web_extensions_directory(context, plugins.c_str());
}

}  // namespace

void App::installPageBridge() {
  // Before the first web process starts: the extension is loaded by every one of them.
  g_signal_connect(webkit_web_context_get_default(), "initialize-web-extensions",
                   G_CALLBACK(onInitializeWebExtensions), nullptr);
}

void App::connectPageBridge() { g_signal_connect(web, "user-message-received", G_CALLBACK(onUserMessage), this); }

void App::handleScriptMessage(std::string_view name, std::string_view body, std::string_view origin) {
  auto request = acceptBridgeMessage(name, body, origin, enginePort);
  if (!request || !flows) return;
  const std::int64_t id = request->id;
  handleMessage(*flows, bio, std::move(request->body),
                [this, id](const nlohmann::json& reply) { deliverReply(reply, id); });
}

void App::deliverReply(const nlohmann::json& reply, std::int64_t id) {
  const auto script = replyScript(id, reply);
  if (!script || web == nullptr) return;
  webkit_web_view_evaluate_javascript(web, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tarsel
