// The page bridge's rules: which page messages are accepted, how an answer reaches the
// page, and what the engine hears about each outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "biometric/base/serial_worker.h"

namespace tarsel {

// Runs `operation` as one job on `queue` and hands its reply to `deliver` on the main
// thread, exactly once: an operation that throws, or a job dropped unrun because the queue
// stops, is answered with an "internal" failure, so no page request waits for ever.
void runBridgeRequest(SerialWorker& queue, std::function<nlohmann::json()> operation,
                      std::function<void(const nlohmann::json&)> deliver);

// The texts of a message the web-process extension forwards: (body JSON, origin), both
// views into the parameters. Nothing when the parameters are not exactly two texts.
struct ForwardedMessage {
  std::string_view body;
  std::string_view origin;
};
std::optional<ForwardedMessage> forwardedMessage(GVariant* params);

struct BridgeRequest {
  std::int64_t id = 0;
  nlohmann::json body;  // always an object
};

// Checks, in order: the name, an object body, an integer id, an origin on host
// 127.0.0.1 whose port is the engine's (never while that port is unknown).
std::optional<BridgeRequest> acceptBridgeMessage(std::string_view name, std::string_view bodyJson,
                                                 std::string_view origin, std::string_view enginePort);

// The op text of a request body: its "op" when that is text, else empty.
std::string bridgeOp(const nlohmann::json& body);

// window.__tarselBiometric && window.__tarselBiometric(<id>, <reply>); bytes of the reply's
// texts that are not UTF-8 are written as U+FFFD.
std::optional<std::string> replyScript(std::int64_t id, const nlohmann::json& reply);

// What the engine hears after an operation: op, ok, code and message.
nlohmann::json outcomeReport(std::string_view op, const nlohmann::json& reply);

}  // namespace tarsel
