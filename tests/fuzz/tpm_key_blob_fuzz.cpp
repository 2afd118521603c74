// The TPM key blob stored in the sealed file: any bytes through the unmarshalling. A blob
// that reads must write back as the very same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "unlockd/tpm_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tarsel::unmarshalKeyBlob(std::span(data, size));
  if (!parts) return 0;
  const auto written = tarsel::marshalKeyBlob(*parts);
  if (!written || written->size() != size || !std::equal(written->begin(), written->end(), data)) __builtin_trap();
  return 0;
}
