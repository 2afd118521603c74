/*
 * Decides whether a page message is a biometric request and shapes what goes back.
 * acceptBridgeMessage parses the body, pulls out an integer id and checks the origin against the
 * engine's port. bridgeOp reads the op from that body, and replyScript later echoes the same id
 * into a call to the page's callback. outcomeReport boils a reply down to four keys for the
 * engine.
 */
#include "biometric/page_bridge.h"

#include "common/json.h"
#include "common/url.h"

#include <cmath>
#include <limits>
#include <memory>

namespace tarsel {

namespace {

// A JavaScript number without a fraction, as JSON text gives it back.
std::optional<std::int64_t> integerId(const nlohmann::json& id) {
  if (id.is_number_integer()) {
    // An unsigned id above INT64_MAX (2^63 and up) is refused rather than wrapped to a negative
    // number.
    if (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return id.get<std::int64_t>();
  }
  if (id.is_number_float()) {
    // Large integers arrive in exponent form ("1e+21"); beyond 2^53 they lose their digits.
    const double value = id.get<double>();
    // 2^53: up to here every integer is exact in a double. So 4.0 becomes 4, while 1e+21 and 2.5
    // are refused.
    constexpr double limit = 9007199254740992.0;
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= limit) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<BridgeRequest> acceptBridgeMessage(std::string_view name, std::string_view bodyJson,
                                                 std::string_view origin, std::string_view enginePort) {
  if (name != "biometric") return std::nullopt;
  nlohmann::json body = nlohmann::json::parse(bodyJson, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return std::nullopt;
  const auto id = body.find("id");
  if (id == body.end()) return std::nullopt;
  const auto number = integerId(*id);
  if (!number) return std::nullopt;

  // While the engine's port is unknown every message is refused, before the origin is even parsed.
  if (enginePort.empty()) return std::nullopt;
  const GUriPtr parsed = parseURL(origin);
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed.get());
  // Only the literal loopback address passes; an origin naming "localhost" is refused.
  if (host == nullptr || std::string_view(host) != "127.0.0.1") return std::nullopt;
  if (portText(parsed.get()) != enginePort) return std::nullopt;
  return BridgeRequest{*number, std::move(body)};
}

std::string bridgeOp(const nlohmann::json& body) { return stringMemberOrEmpty(body, "op"); }

std::optional<std::string> replyScript(std::int64_t id, const nlohmann::json& reply) {
  std::string json;
  try {
    json = reply.dump();  // strict: text that is not UTF-8 throws
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The && guard turns the script into a no-op on a page that has not defined the callback.
  return "window.__tarselBiometric && window.__tarselBiometric(" + std::to_string(id) + ", " + json + ")";
}

nlohmann::json outcomeReport(std::string_view op, const nlohmann::json& reply) {
  // Each field goes through a lookup helper rather than direct access, so the report always has
  // exactly these four keys.
  return {{"op", std::string(op)},
          {"ok", isTrueMember(reply, "ok")},
          {"code", stringMemberOrEmpty(reply, "code")},
          {"message", stringMemberOrEmpty(reply, "message")}};
}

}  // namespace tarsel
