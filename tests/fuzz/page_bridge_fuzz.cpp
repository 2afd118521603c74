// Page messages: any body text and origin through the bridge's checks and answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "biometric/page_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Origin first, up to a NUL; the rest is the body.
  const std::size_t cut = text.find('\0');
  const std::string_view origin = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (auto request = tarsel::acceptBridgeMessage("biometric", body, origin, "4000")) {
    const std::string op = tarsel::bridgeOp(request->body);
    (void)tarsel::replyScript(request->id, request->body);
    (void)tarsel::outcomeReport(op, request->body);
  }
  return 0;
}
