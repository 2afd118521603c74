// Values read from the environment and the web view: delay text and page URIs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modes/report.h"
#include "web/navigation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)tarsel::snapshotDelaySeconds(text.c_str());
  (void)tarsel::delayMilliseconds(tarsel::snapshotDelaySeconds(text.c_str()));
  (void)tarsel::pathOf(text);
  (void)tarsel::staysInView(text);
  return 0;
}
