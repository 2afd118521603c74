// Page messages: any body text and origin through the bridge's checks and answers. Whatever
// the input, a message is accepted only from host 127.0.0.1 on the engine's own port, and
// never while that port is unknown.
#include <glib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "biometric/bridge/page_bridge.h"

namespace {

// The origin's host and port by GLib's plain splitter, apart from the bridge's own parse.
bool fromEnginePort(std::string_view origin, std::string_view enginePort) {
  const std::string text(origin);
  gchar* host = nullptr;
  gint port = -1;
  const bool split = g_uri_split_network(text.c_str(), G_URI_FLAGS_NONE, nullptr, &host, &port, nullptr);
  const bool same = split && host != nullptr && std::string_view(host) == "127.0.0.1" && port > 0 &&
                    std::to_string(port) == enginePort;
  g_free(host);
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the engine's port, the unknown one included.
  static constexpr std::array<std::string_view, 4> kPorts{"4000", "", "80", "65535"};
  const std::string_view enginePort = kPorts[data[0] % kPorts.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Origin first, up to a NUL; the rest is the body.
  const std::size_t cut = text.find('\0');
  const std::string_view origin = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (auto request = tarsel::acceptBridgeMessage("biometric", body, origin, enginePort)) {
    if (enginePort.empty() || !fromEnginePort(origin, enginePort)) __builtin_trap();
    if (!request->body.is_object()) __builtin_trap();
    const std::string op = tarsel::bridgeOp(request->body);
    (void)tarsel::replyScript(request->id, request->body);
    (void)tarsel::outcomeReport(op, request->body);
  }
  return 0;
}
