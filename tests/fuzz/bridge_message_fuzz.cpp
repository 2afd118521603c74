// The message the web-process extension forwards to the host, as serialised GVariant bytes
// of any type, through the host's unpacking and the bridge's checks.
#include <glib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "biometric/bridge/page_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the parameters' type: the right one most of the time.
  static constexpr std::array<const char*, 6> kTypes{"(ss)", "(ss)", "(ss)", "(s)", "(sss)", "(sv)"};
  const GVariantType* type = G_VARIANT_TYPE(kTypes[data[0] % kTypes.size()]);
  gpointer copy = g_memdup2(data + 1, size - 1);
  GVariant* params = g_variant_ref_sink(g_variant_new_from_data(type, copy, size - 1, FALSE, g_free, copy));
  if (const auto forwarded = tarsel::forwardedMessage(params)) {
    // Views into the parameters, ending where GLib's texts end.
    if (std::memchr(forwarded->body.data(), '\0', forwarded->body.size()) != nullptr) __builtin_trap();
    if (auto request = tarsel::acceptBridgeMessage("biometric", forwarded->body, forwarded->origin, "4000")) {
      (void)tarsel::replyScript(request->id, request->body);
    }
  } else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
    __builtin_trap();  // the right type is always unpacked
  }
  g_variant_unref(params);
  return 0;
}
