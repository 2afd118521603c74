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

gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  const auto forwarded = forwardedMessage(webkit_user_message_get_parameters(message));
  if (!forwarded) return FALSE;
  static_cast<App*>(data)->handleScriptMessage(webkit_user_message_get_name(message), forwarded->body,
                                               forwarded->origin);
  // The page is answered through its callback, never through this message.
  return FALSE;
}

nlohmann::json performOp(BiometricFlows& flows, Biometric& bio, const std::string& op, const nlohmann::json& body) {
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
  return reply;
}

// Runs the request as one job on the queue; the completion comes back on the main thread,
// once, whatever happens to the job.
void handleMessage(BiometricFlows& flows, Biometric& bio, nlohmann::json body, App::ReplyCompletion completion) {
  runBridgeRequest(
      bio.queue(),
      [&flows, &bio, op = bridgeOp(body), body = std::move(body)] { return performOp(flows, bio, op, body); },
      std::move(completion));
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
