// Engine output: arbitrary bytes in arbitrary chunks through the line parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/announcements.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so splits fall everywhere.
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  tarsel::LineBuffer buffer;
  for (std::size_t at = 0; at < text.size(); at += step) {
    buffer.append(text.substr(at, step));
    while (auto line = buffer.nextLine()) {
      if (!tarsel::isValidUtf8(*line)) continue;
      std::string_view payload;
      switch (tarsel::classifyLine(*line, payload)) {
        case tarsel::LineKind::Engine:
          (void)tarsel::parseEnginePayload(payload);
          break;
        case tarsel::LineKind::Host:
          (void)tarsel::parseHostPayload(payload);
          break;
        case tarsel::LineKind::Other:
          break;
      }
      (void)tarsel::removeAll(*line, tarsel::kHostQuery);
    }
  }
  return 0;
}
