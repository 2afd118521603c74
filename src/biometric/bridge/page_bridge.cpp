#include "biometric/bridge/page_bridge.h"

#include "biometric/base/fingerprint_texts.h"
#include "biometric/base/reply.h"
#include "common/json.h"
#include "common/main_thread.h"
#include "common/url.h"

#include <cmath>
#include <limits>
#include <memory>

namespace tarsel {

namespace {

// A JavaScript number without a fraction, as JSON text gives it back.
std::optional<std::int64_t> integerId(const nlohmann::json& id) {
  if (id.is_number_integer()) {
    if (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return id.get<std::int64_t>();
  }
  if (id.is_number_float()) {
    // Large integers arrive in exponent form ("1e+21"); beyond 2^53 they lose their digits.
    const double value = id.get<double>();
    constexpr double limit = 9007199254740992.0;
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= limit) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

// The one answer to one page request. Whoever drops it unanswered (a job that threw, or one
// the queue never ran) answers with a failure instead.
class OnceReply {
 public:
  using Deliver = std::function<void(const nlohmann::json&)>;
  explicit OnceReply(Deliver deliver) : deliver_(std::move(deliver)) {}
  OnceReply(OnceReply&& other) noexcept : deliver_(std::exchange(other.deliver_, {})) {}
  OnceReply& operator=(OnceReply&&) = delete;
  OnceReply(const OnceReply&) = delete;
  OnceReply& operator=(const OnceReply&) = delete;
  ~OnceReply() {
    if (!deliver_) return;
    try {
      send(failureReply("internal", fingerprint_text::kRequestNotCompleted));
    } catch (...) {
      // Nothing is left to answer with.
    }
  }

  // To the main thread, where every page answer is given.
  void send(nlohmann::json reply) {
    Deliver deliver = std::exchange(deliver_, {});
    if (!deliver) return;
    postToMainThread([deliver = std::move(deliver), reply = std::move(reply)] { deliver(reply); });
  }

 private:
  Deliver deliver_;
};

}  // namespace

void runBridgeRequest(SerialWorker& queue, std::function<nlohmann::json()> operation,
                      std::function<void(const nlohmann::json&)> deliver) {
  queue.post([once = OnceReply(std::move(deliver)), operation = std::move(operation)]() mutable {
    once.send(operation());
  });
}

std::optional<ForwardedMessage> forwardedMessage(GVariant* params) {
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return std::nullopt;
  const char* body = nullptr;
  const char* origin = nullptr;
  g_variant_get(params, "(&s&s)", &body, &origin);
  return ForwardedMessage{body, origin};
}

std::optional<BridgeRequest> acceptBridgeMessage(std::string_view name, std::string_view bodyJson,
                                                 std::string_view origin, std::string_view enginePort) {
  if (name != "biometric") return std::nullopt;
  nlohmann::json body = nlohmann::json::parse(bodyJson, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return std::nullopt;
  const auto id = body.find("id");
  if (id == body.end()) return std::nullopt;
  const auto number = integerId(*id);
  if (!number) return std::nullopt;

  if (enginePort.empty()) return std::nullopt;
  const GUriPtr parsed = parseURL(origin);
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed.get());
  if (host == nullptr || std::string_view(host) != "127.0.0.1") return std::nullopt;
  if (portText(parsed.get()) != enginePort) return std::nullopt;
  return BridgeRequest{*number, std::move(body)};
}

std::string bridgeOp(const nlohmann::json& body) { return stringMemberOrEmpty(body, "op"); }

std::optional<std::string> replyScript(std::int64_t id, const nlohmann::json& reply) {
  std::string json;
  try {
    // Bytes that are not UTF-8 (none are expected) become U+FFFD: the page still gets its
    // one answer.
    json = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return "window.__tarselBiometric && window.__tarselBiometric(" + std::to_string(id) + ", " + json + ")";
}

nlohmann::json outcomeReport(std::string_view op, const nlohmann::json& reply) {
  return {{"op", std::string(op)},
          {"ok", isTrueMember(reply, "ok")},
          {"code", stringMemberOrEmpty(reply, "code")},
          {"message", stringMemberOrEmpty(reply, "message")}};
}

}  // namespace tarsel
