// The page bridge's rules: which page messages are accepted, how an answer reaches the
// page, and what the engine hears about each outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarsel {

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

// window.__tarselBiometric && window.__tarselBiometric(<id>, <reply>), or nothing when the
// reply cannot be written as UTF-8 JSON.
std::optional<std::string> replyScript(std::int64_t id, const nlohmann::json& reply);

// What the engine hears after an operation: op, ok, code and message.
nlohmann::json outcomeReport(std::string_view op, const nlohmann::json& reply);

}  // namespace tarsel
